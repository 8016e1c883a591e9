// Host calls while no host renderer can be reached: each fails honestly, and
// the first failure in a process says why, once.
#include <atomic>

#include "host_calls.h"
#include "support_calls.h"

namespace {

void report_unreachable_once() {
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true))
    TqLogPrint(ZEL_LOG_FAILURE, "ZEL", "libzel: no host renderer is reachable\n");
}

int32_t unreachable() {
  report_unreachable_once();
  return -1;
}

}  // namespace

#define ZEL_EXPORT extern "C" __attribute__((visibility("default")))

ZEL_EXPORT uint64_t ctlCreateBuffer(int32_t, int32_t, uint32_t, uint32_t) {
  report_unreachable_once();
  return 0;
}
ZEL_EXPORT int32_t ctlDestroyBuffer(uint64_t) { return unreachable(); }
ZEL_EXPORT int32_t ctlRegisterBuffer(uint64_t) { return unreachable(); }
ZEL_EXPORT int32_t ctlUnregisterBuffer(uint64_t) { return unreachable(); }
ZEL_EXPORT int32_t ctlUpdateBuffer(uint64_t, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t,
                                   const void*) {
  return unreachable();
}
ZEL_EXPORT int32_t ctlPostFramebuffer(void) { return unreachable(); }
