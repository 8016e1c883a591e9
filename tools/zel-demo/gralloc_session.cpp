/*
 * Loads the gralloc module and opens its devices in the constructor, and closes them in the
 * destructor. A step that fails prints its status and returns with module_ still null, so ok()
 * reports false.
 */
#include "gralloc_session.h"

#include <cstdio>

namespace demo {

GrallocSession::GrallocSession(bool with_framebuffer) {
  const hw_module_t* common = nullptr;
  if (int status = hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &common)) {
    std::fprintf(stderr, "zel-demo: cannot load the gralloc module: %d\n", status);
    return;
  }
  hw_device_t* device = nullptr;
  if (int status = common->methods->open(common, GRALLOC_HARDWARE_GPU0, &device)) {
    std::fprintf(stderr, "zel-demo: cannot open gpu0: %d\n", status);
    return;
  }
  allocator_ = reinterpret_cast<alloc_device_t*>(device);
  if (with_framebuffer) {
    if (int status = common->methods->open(common, GRALLOC_HARDWARE_FB0, &device)) {
      std::fprintf(stderr, "zel-demo: cannot open fb0: %d\n", status);
      // Nulled after closing, so the destructor does not close the allocator a second time.
      allocator_->common.close(&allocator_->common);
      allocator_ = nullptr;
      return;
    }
    framebuffer_ = reinterpret_cast<framebuffer_device_t*>(device);
  }
  // Set last: a non-null module_ means every requested device opened.
  module_ = reinterpret_cast<const gralloc_module_t*>(common);
}

GrallocSession::~GrallocSession() {
  if (framebuffer_ != nullptr) framebuffer_->common.close(&framebuffer_->common);
  if (allocator_ != nullptr) allocator_->common.close(&allocator_->common);
}

}  // namespace demo
