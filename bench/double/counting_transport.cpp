// A stand-in for libzel.so (same soname) that does nothing but count, so that
// a benchmark of the module shows the module's own cost. The buffer registry
// is the real one.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "export.h"
#include "host_calls.h"
#include "support_calls.h"

namespace {
std::atomic<std::uint64_t> next_id{0x100000001ull};
std::atomic<std::uint64_t> host_calls{0};
}  // namespace

extern "C" {
ZEL_EXPORT int _ZelTracingInited = 1;
ZEL_EXPORT int _ZelTracingEnabled = 0;
}

extern "C" ZEL_EXPORT int ZelUtilsTracingInit(void) { return 0; }
extern "C" ZEL_EXPORT int TqLogPrint(int, const char*, const char*, ...) { return 0; }
extern "C" ZEL_EXPORT void* tq_malloc(uint32_t size) { return std::malloc(size); }
extern "C" ZEL_EXPORT int tq_free(void* block) {
  std::free(block);
  return 0;
}
extern "C" ZEL_EXPORT uint64_t ctlCreateBuffer(int32_t, int32_t, uint32_t, uint32_t) {
  host_calls.fetch_add(1, std::memory_order_relaxed);
  return next_id.fetch_add(1, std::memory_order_relaxed);
}
extern "C" ZEL_EXPORT int32_t ctlDestroyBuffer(uint64_t) {
  host_calls.fetch_add(1, std::memory_order_relaxed);
  return 0;
}
extern "C" ZEL_EXPORT int32_t ctlRegisterBuffer(uint64_t) {
  host_calls.fetch_add(1, std::memory_order_relaxed);
  return 0;
}
extern "C" ZEL_EXPORT int32_t ctlUnregisterBuffer(uint64_t) {
  host_calls.fetch_add(1, std::memory_order_relaxed);
  return 0;
}
extern "C" ZEL_EXPORT int32_t ctlUpdateBuffer(uint64_t, int32_t, int32_t, int32_t, int32_t,
                                              uint32_t, uint32_t, const void*) {
  host_calls.fetch_add(1, std::memory_order_relaxed);
  return 0;
}
extern "C" ZEL_EXPORT int32_t ctlPostFramebuffer(void) {
  host_calls.fetch_add(1, std::memory_order_relaxed);
  return 0;
}
extern "C" ZEL_EXPORT int32_t ZelGetGlTransport(void) { return 0; }
