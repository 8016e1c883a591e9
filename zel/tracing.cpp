#include "export.h"
#include "settings.h"
#include "support_calls.h"

extern "C" {

ZEL_EXPORT int _ZelTracingInited = 0;
ZEL_EXPORT int _ZelTracingEnabled = 0;

// Idempotent, so racing first calls on several threads all publish the same
// decision; the release store orders it before the "inited" flag.
ZEL_EXPORT int ZelUtilsTracingInit(void) {
  __atomic_store_n(&_ZelTracingEnabled, zel::settings::flag(zel::settings::kTrace) ? 1 : 0,
                   __ATOMIC_RELEASE);
  __atomic_store_n(&_ZelTracingInited, 1, __ATOMIC_RELEASE);
  return 0;
}

}
