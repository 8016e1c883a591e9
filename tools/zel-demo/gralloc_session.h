// The module as each demo process reaches it: through the platform loader,
// with its allocator device open (and the framebuffer device for the
// compositor).
#ifndef TOOLS_ZEL_DEMO_GRALLOC_SESSION_H
#define TOOLS_ZEL_DEMO_GRALLOC_SESSION_H

#include "platform/gralloc_records.h"

namespace demo {

class GrallocSession {
 public:
  // Loads the module and opens "gpu0", and "fb0" when asked. Check ok().
  explicit GrallocSession(bool with_framebuffer);
  ~GrallocSession();
  GrallocSession(const GrallocSession&) = delete;
  GrallocSession& operator=(const GrallocSession&) = delete;

  bool ok() const { return module_ != nullptr && allocator_ != nullptr; }
  const gralloc_module_t* module() const { return module_; }
  alloc_device_t* allocator() const { return allocator_; }
  framebuffer_device_t* framebuffer() const { return framebuffer_; }

 private:
  const gralloc_module_t* module_ = nullptr;
  alloc_device_t* allocator_ = nullptr;
  framebuffer_device_t* framebuffer_ = nullptr;
};

}  // namespace demo

#endif
