// The module as a program of this project reaches it: the module file loaded
// through the platform loader, its allocator device open and, when asked,
// its framebuffer device; both closed when the session goes. Tools, tests,
// benchmarks and fuzzers all open the module this way.
#ifndef ZEL_TOOLS_GRALLOC_SESSION_H
#define ZEL_TOOLS_GRALLOC_SESSION_H

#include <hardware/gralloc.h>

namespace zel {

class GrallocSession {
 public:
  enum class Devices { kAllocator, kAllocatorAndFramebuffer };

  // Loads `module_file` (or, when null, the module `id` on the loader's
  // search path), whose record must carry `id`, and opens "gpu0", then "fb0"
  // when asked. Stops at the first step that fails: status() and
  // failed_step() say which, and whatever opened before it stays usable.
  static GrallocSession open(const char* module_file, Devices devices,
                             const char* id = GRALLOC_HARDWARE_MODULE_ID);

  GrallocSession() = default;
  GrallocSession(GrallocSession&& other) noexcept;
  GrallocSession& operator=(GrallocSession&& other) noexcept;
  GrallocSession(const GrallocSession&) = delete;
  GrallocSession& operator=(const GrallocSession&) = delete;
  ~GrallocSession();

  bool ok() const { return status_ == 0 && module_ != nullptr; }
  // 0, or the status of the step that failed.
  int status() const { return status_; }
  // "load the module", "open gpu0" or "open fb0"; null when none failed.
  const char* failed_step() const { return failed_step_; }

  const gralloc_module_t* module() const { return module_; }
  alloc_device_t* allocator() const { return allocator_; }
  framebuffer_device_t* framebuffer() const { return framebuffer_; }

 private:
  void close();
  void fail(const char* step, int status);

  const gralloc_module_t* module_ = nullptr;
  alloc_device_t* allocator_ = nullptr;
  framebuffer_device_t* framebuffer_ = nullptr;
  int status_ = 0;
  const char* failed_step_ = nullptr;
};

}  // namespace zel

#endif
