#include "host_calls.h"
#include "host_link.h"
#include "settings.h"
#include "export.h"

// The host's answer; while no host answers, the setting ZEL_GL_TRANSPORT.
extern "C" ZEL_EXPORT int32_t ZelGetGlTransport(void) {
  if (std::optional<int32_t> answer = zel::host_gl_transport()) return *answer;
  return zel::settings::flag(zel::settings::kGlTransport) ? 1 : 0;
}
