// The module as the guest benchmarks that run against a host use it: loaded
// through the loader with the real libzel.so, both devices open.
#ifndef BENCH_GRALLOC_SESSION_H
#define BENCH_GRALLOC_SESSION_H

#include <cstdlib>

#include "platform/gralloc_records.h"
#include "platform/hardware_module.h"

namespace bench {

inline constexpr int kCpuUsage = GRALLOC_USAGE_SW_READ_OFTEN | GRALLOC_USAGE_SW_WRITE_OFTEN;

struct Gralloc {
  const gralloc_module_t* module = nullptr;
  alloc_device_t* allocator = nullptr;
  framebuffer_device_t* framebuffer = nullptr;

  Gralloc() {
    const hw_module_t* hw = nullptr;
    hw_device_t* device = nullptr;
    if (hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &hw) != 0) std::abort();
    module = reinterpret_cast<const gralloc_module_t*>(hw);
    if (hw->methods->open(hw, GRALLOC_HARDWARE_GPU0, &device) != 0) std::abort();
    allocator = reinterpret_cast<alloc_device_t*>(device);
    if (hw->methods->open(hw, GRALLOC_HARDWARE_FB0, &device) != 0) std::abort();
    framebuffer = reinterpret_cast<framebuffer_device_t*>(device);
  }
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

// The process's one session, opened on first use (the module search path
// must be set by then).
inline const Gralloc& gralloc() {
  static const Gralloc instance;
  return instance;
}

}  // namespace bench

#endif
