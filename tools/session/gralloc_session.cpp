/*
 * Loads a gralloc module and opens its allocator and, on request, its framebuffer device through
 * the module's own open call. The move-only session owns what was opened: each device is stored as
 * soon as it opens, so after an early return on failure the destructor still closes it.
 */
#include "gralloc_session.h"

#include <utility>

#include <hardware/hardware.h>

namespace zel {

GrallocSession GrallocSession::open(const char* module_file, Devices devices, const char* id) {
  GrallocSession session;
  const hw_module_t* common = nullptr;
  const int loaded = module_file != nullptr ? hw_get_module_by_path(module_file, id, &common)
                                            : hw_get_module(id, &common);
  if (loaded != 0) {
    session.fail("load the module", loaded);
    return session;
  }
  session.module_ = reinterpret_cast<const gralloc_module_t*>(common);

  hw_device_t* device = nullptr;
  if (int status = common->methods->open(common, GRALLOC_HARDWARE_GPU0, &device)) {
    session.fail("open gpu0", status);
    return session;
  }
  session.allocator_ = reinterpret_cast<alloc_device_t*>(device);

  if (devices == Devices::kAllocatorAndFramebuffer) {
    // On failure here the allocator stays open in the returned session, so a non-null allocator
    // alone does not mean that open() succeeded.
    if (int status = common->methods->open(common, GRALLOC_HARDWARE_FB0, &device)) {
      session.fail("open fb0", status);
      return session;
    }
    session.framebuffer_ = reinterpret_cast<framebuffer_device_t*>(device);
  }
  return session;
}

void GrallocSession::fail(const char* step, int status) {
  failed_step_ = step;
  // A step reported with 0 is stored as -1, so a failure cannot read as success.
  status_ = status != 0 ? status : -1;
}

GrallocSession::GrallocSession(GrallocSession&& other) noexcept { *this = std::move(other); }

GrallocSession& GrallocSession::operator=(GrallocSession&& other) noexcept {
  if (this != &other) {
    close();
    module_ = std::exchange(other.module_, nullptr);
    allocator_ = std::exchange(other.allocator_, nullptr);
    framebuffer_ = std::exchange(other.framebuffer_, nullptr);
    status_ = std::exchange(other.status_, 0);
    failed_step_ = std::exchange(other.failed_step_, nullptr);
  }
  return *this;
}

GrallocSession::~GrallocSession() { close(); }

void GrallocSession::close() {
  // Closes in the reverse order of opening; the pointers nulled below make a repeated call do
  // nothing.
  if (framebuffer_ != nullptr) framebuffer_->common.close(&framebuffer_->common);
  if (allocator_ != nullptr) allocator_->common.close(&allocator_->common);
  framebuffer_ = nullptr;
  allocator_ = nullptr;
}

}  // namespace zel
