// The module file of this build with both devices open, for a benchmark that
// cannot run without it, and the few calls the benchmarks that run against a
// host make through it.
#ifndef ZEL_BENCH_MODULE_SESSION_H
#define ZEL_BENCH_MODULE_SESSION_H

#include <cstdio>
#include <cstdlib>

#include "gralloc_session.h"

inline zel::GrallocSession open_both_devices() {
  zel::GrallocSession session = zel::GrallocSession::open(
      ZEL_MODULE_FILE, zel::GrallocSession::Devices::kAllocatorAndFramebuffer);
  if (!session.ok()) {
    std::fprintf(stderr, "cannot %s: %d\n", session.failed_step(), session.status());
    std::abort();
  }
  return session;
}

namespace bench {

inline constexpr int kCpuUsage = GRALLOC_USAGE_SW_READ_OFTEN | GRALLOC_USAGE_SW_WRITE_OFTEN;

struct Gralloc {
  const zel::GrallocSession session = open_both_devices();
  const gralloc_module_t* module = session.module();
  alloc_device_t* allocator = session.allocator();
  framebuffer_device_t* framebuffer = session.framebuffer();

  buffer_handle_t allocate(int w, int h, int usage) const {
    buffer_handle_t handle = nullptr;
    int stride = 0;
    allocator->alloc(allocator, w, h, HAL_PIXEL_FORMAT_RGBA_8888, usage, &handle, &stride);
    return handle;
  }
  void release(buffer_handle_t handle) const { allocator->free(allocator, handle); }
  void* lock(buffer_handle_t handle, int l, int t, int w, int h) const {
    void* pixels = nullptr;
    module->lock(module, handle, kCpuUsage, l, t, w, h, &pixels);
    return pixels;
  }
  void unlock(buffer_handle_t handle) const { module->unlock(module, handle); }
};

// The process's one session, opened on first use.
inline const Gralloc& gralloc() {
  static const Gralloc instance;
  return instance;
}

}  // namespace bench

#endif
