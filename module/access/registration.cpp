// Registration makes a handle received from another process usable here: the
// region mapped, the process recorded in `pid`, the use announced to the host.
// This process's own allocation is already mapped: registering it maps
// nothing more, and unregistering it keeps alloc's mapping until free.
#include <sys/mman.h>

#include <optional>

#include "buffer_layout.h"
#include "client_buffer.h"
#include "handle_copy.h"
#include "host_calls.h"
#include "module_log.h"
#include "operations.h"
#include "region_descriptor.h"
#include "registry.h"

namespace {

constexpr char kRegisterName[] = "ZelGrallocRegisterBuffer";

// Maps the region of a copy from elsewhere into `base`, then checks that the
// region really holds what the handle says: a handle's fields are its
// sender's word, and a mapping beyond the file's end faults on first touch.
// A descriptor that cannot be mapped fails as its mapping fails. Returns 0,
// or the failure's status after its line, with `base` null.
int map_received_region(ZelClientBuffer& buffer) {
  buffer.base = nullptr;
  void* base = mmap(nullptr, buffer.size, PROT_READ | PROT_WRITE, MAP_SHARED, buffer.fd, 0);
  if (base == MAP_FAILED) {
    const int error = errno;
    ZEL_THREAD_FAILURE_LINE(kRegisterName, "Failed to mmap: err %d fd %d\n", error, buffer.fd);
    return error > 0 ? -error : -ENOMEM;
  }
  const std::optional<std::uint64_t> real = region_file_bytes(buffer.fd);
  if (!real) {
    const int error = errno;
    munmap(base, buffer.size);
    ZEL_THREAD_FAILURE_LINE(kRegisterName, "Failed to query region size: err %d fd %d\n", error,
                            buffer.fd);
    return error > 0 ? -error : -EBADF;
  }
  const std::uint64_t needed = region_bytes_needed(buffer);
  if (*real < needed) {
    munmap(base, buffer.size);
    ZEL_THREAD_FAILURE_LINE(kRegisterName, "Region too small: fd %d holds %llu bytes, needs %llu\n",
                            buffer.fd, static_cast<unsigned long long>(*real),
                            static_cast<unsigned long long>(needed));
    return -EINVAL;
  }
  close_on_exec(buffer.fd);
  buffer.base = base;
  return 0;
}

}  // namespace

extern "C" {

int ZelGrallocRegisterBuffer(const gralloc_module_t* module, buffer_handle_t handle) {
  ZelClientBuffer* buffer = zel_buffer(handle);
  ZEL_CALL_TRACE(kRegisterName, "(module %p, buffer %p); createdBuf %p\n",
                 static_cast<const void*>(module), static_cast<const void*>(handle),
                 static_cast<const void*>(buffer->createdBuf));
  const std::int32_t self = current_process_id();
  const HandleCopy copy = copy_of(*buffer);
  const bool registered_here =
      copy == HandleCopy::kRegistered || (copy == HandleCopy::kAllocation && buffer->pid == self);
  if (registered_here) return ctlRegisterBuffer(buffer->hostId);

  if (copy != HandleCopy::kAllocation) {
    buffer->pid = 0;
    if (buffer->fd >= 0) {
      if (int status = map_received_region(*buffer); status != 0) return status;
    } else {
      // No descriptor, so no mapping: whatever `base` arrived with is another
      // process's address.
      buffer->base = nullptr;
    }
    if (!note_registered_copy(buffer)) {
      if (buffer->base != nullptr) munmap(buffer->base, buffer->size);
      buffer->base = nullptr;
      ZEL_THREAD_FAILURE_LINE(kRegisterName, "Failed to mmap: err %d fd %d\n", ENOMEM, buffer->fd);
      return -ENOMEM;
    }
  }
  buffer->pid = self;
  ctlRegisterBuffer(buffer->hostId);
  return 0;
}

int ZelGrallocUnregisterBuffer(const gralloc_module_t* module, buffer_handle_t handle) {
  ZEL_CALL_TRACE("ZelGrallocUnregisterBuffer", "(module %p, buffer %p)\n",
                 static_cast<const void*>(module), static_cast<const void*>(handle));
  ZelClientBuffer* buffer = zel_buffer(handle);
  const HandleCopy copy = copy_of(*buffer);
  if (buffer->pid != current_process_id() || !maps_here(copy)) return 0;
  ctlUnregisterBuffer(buffer->hostId);
  buffer->pid = 0;
  if (copy == HandleCopy::kAllocation) return 0;
  forget_registered_copy(buffer);
  if (buffer->base != nullptr) munmap(buffer->base, buffer->size);
  buffer->base = nullptr;
  return 0;
}

}
