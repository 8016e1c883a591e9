#include "host_calls.h"
#include "settings.h"

// Until a host answers the question, the setting ZEL_GL_TRANSPORT does.
extern "C" __attribute__((visibility("default"))) int32_t ZelGetGlTransport(void) {
  return zel::settings::flag("ZEL_GL_TRANSPORT") ? 1 : 0;
}
