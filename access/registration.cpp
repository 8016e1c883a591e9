// Registration makes a handle received from another process usable here: the
// region mapped, the process recorded in `pid`, the use announced to the host.
#include <sys/mman.h>

#include "client_buffer.h"
#include "host_calls.h"
#include "module_log.h"
#include "operations.h"
#include "process_identity.h"

namespace {
constexpr char kRegisterName[] = "ZelGrallocRegisterBuffer";
}  // namespace

extern "C" {

int ZelGrallocRegisterBuffer(const gralloc_module_t* module, buffer_handle_t handle) {
  ZelClientBuffer* buffer = zel_buffer(handle);
  ZEL_TRACE(kRegisterName, "(module %p, buffer %p); createdBuf %p\n",
            static_cast<const void*>(module), static_cast<const void*>(handle),
            static_cast<const void*>(buffer->createdBuf));
  const std::int32_t self = current_process_id();
  if (buffer->pid == self) return ctlRegisterBuffer(buffer->hostId);

  if (buffer->fd >= 0) {
    buffer->pid = 0;
    void* base = mmap(nullptr, buffer->size, PROT_READ | PROT_WRITE, MAP_SHARED, buffer->fd, 0);
    if (base == MAP_FAILED) {
      const int error = errno;
      buffer->base = nullptr;
      ZEL_LOG_THREAD(ZEL_LOG_FAILURE, kRegisterName, "Failed to mmap: err %d fd %d\n", error,
                     buffer->fd);
      return error > 0 ? -error : -ENOMEM;
    }
    buffer->base = base;
  } else {
    // No descriptor, so no mapping: whatever `base` arrived with is another
    // process's address.
    buffer->base = nullptr;
  }
  buffer->pid = self;
  ctlRegisterBuffer(buffer->hostId);
  return 0;
}

int ZelGrallocUnregisterBuffer(const gralloc_module_t* module, buffer_handle_t handle) {
  ZEL_TRACE("ZelGrallocUnregisterBuffer", "(module %p, buffer %p)\n",
            static_cast<const void*>(module), static_cast<const void*>(handle));
  ZelClientBuffer* buffer = zel_buffer(handle);
  if (buffer->pid != current_process_id()) return 0;
  ctlUnregisterBuffer(buffer->hostId);
  if (buffer->base != nullptr) munmap(buffer->base, buffer->size);
  buffer->base = nullptr;
  buffer->pid = 0;
  return 0;
}

}
