// Allocation and release of buffers: a shared-memory region in the guest,
// mapped and cleared in the allocating process, and a host buffer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "buffer_layout.h"
#include "handle_copy.h"
#include "host_calls.h"
#include "module_log.h"
#include "operations.h"
#include "pixel_format.h"
#include <cutils/ashmem.h>
#include "region_descriptor.h"
#include "registry.h"

namespace {

constexpr char kAllocName[] = "ZelGrallocAlloc";
constexpr char kFreeName[] = "ZelGrallocFree";
constexpr char kRegionName[] = "gralloc-buffer";

// The arguments of alloc as its traces and its out-of-memory line print them.
#define ZEL_ALLOC_CALL \
  "(grdev %p, w %d, h %d, format 0x%08x, usage 0x%08x, bufferp %p, stridep %p)"
#define ZEL_ALLOC_ARGS                                                                     \
  static_cast<void*>(device), width, height, static_cast<unsigned>(format),               \
      static_cast<unsigned>(usage), static_cast<void*>(handle), static_cast<void*>(stride)

void log_out_of_memory(alloc_device_t* device, int width, int height, int format, int usage,
                       buffer_handle_t* handle, int* stride) {
  ZEL_FAILURE_LINE(kAllocName, ZEL_ALLOC_CALL ": memory allocation failed\n", ZEL_ALLOC_ARGS);
}

// A record under construction. Until released to the caller it owns its host
// buffer, descriptor and mapping, and gives all four back in this order: host
// buffer, descriptor, mapping, record.
class PendingBuffer {
 public:
  explicit PendingBuffer(ZelClientBuffer* record) : record_(record) { init_client_buffer(*record); }
  PendingBuffer(const PendingBuffer&) = delete;
  PendingBuffer& operator=(const PendingBuffer&) = delete;
  ~PendingBuffer() {
    if (record_ == nullptr) return;
    if (record_->hostId != 0) ctlDestroyBuffer(record_->hostId);
    if (record_->fd >= 0) close(record_->fd);
    if (record_->base != nullptr) munmap(record_->base, record_->size);
    tq_free(record_);
  }

  ZelClientBuffer& operator*() const { return *record_; }
  ZelClientBuffer* operator->() const { return record_; }
  ZelClientBuffer* release() {
    ZelClientBuffer* record = record_;
    record_ = nullptr;
    return record;
  }

 private:
  ZelClientBuffer* record_;
};

// The region's descriptor, above 0, of a region that holds `size` bytes.
// Returns 0 or the failure's status, after its line.
int create_region(ZelClientBuffer& buffer) {
  buffer.fd = descriptor_above_zero(ashmem_create_region(kRegionName, buffer.size));
  if (buffer.fd < 0) {
    const int error = errno;
    ZEL_FAILURE_LINE(kAllocName, "Failed to create ashmem region: err %d\n", error);
    return error > 0 ? -error : -ENOMEM;
  }
  close_on_exec(buffer.fd);
  const std::optional<std::uint64_t> real = region_file_bytes(buffer.fd);
  if (!real || *real < buffer.size) {
    const int error = real ? 0 : errno;
    ZEL_FAILURE_LINE(kAllocName, "ashmem region too small: err %d, holds %llu bytes, needs %u\n",
                     error, static_cast<unsigned long long>(real.value_or(0)), buffer.size);
    return error > 0 ? -error : -ENOMEM;
  }
  return 0;
}

// Region, mapping, clearing and host buffer for a record whose geometry is
// set. Returns 0 or the failure's status, after its line.
int create_resources(ZelClientBuffer& buffer) {
  if (int status = create_region(buffer); status != 0) return status;
  void* base = mmap(nullptr, buffer.size, PROT_READ | PROT_WRITE, MAP_SHARED, buffer.fd, 0);
  if (base == MAP_FAILED) {
    const int error = errno;
    ZEL_FAILURE_LINE(kAllocName, "Failed to mmap: err %d\n", error);
    return error > 0 ? -error : -ENOMEM;
  }
  buffer.base = base;
  std::memset(buffer.base, 0, buffer.size);
  buffer.hostId = ctlCreateBuffer(buffer.width, buffer.height, buffer.glFormat, buffer.glType);
  if (buffer.hostId == 0) {
    ZEL_FAILURE_LINE(kAllocName, "ctlCreateBuffer() failed\n");
    return -1;
  }
  return 0;
}

int allocate(alloc_device_t* device, int width, int height, int format, int usage, buffer_handle_t* handle,
             int* stride) {
  if (handle == nullptr || stride == nullptr) {
    ZEL_FAILURE_LINE(kAllocName, "bad parameter: null bufferp or stridep\n");
    return -EINVAL;
  }
  const PixelFormat* pixel_format = find_pixel_format(format);
  const std::optional<RegionSize> region =
      pixel_format != nullptr ? region_size(width, height, pixel_format->bytesPerPixel, usage)
                              : std::nullopt;
  // Refused before anything exists: the handle's 32-bit fields cannot hold it.
  if (pixel_format != nullptr && !region) {
    ZEL_FAILURE_LINE(kAllocName, "bad parameter size (w %d, h %d, format %d)\n", width, height,
                     format);
    return -EINVAL;
  }

  auto* record = static_cast<ZelClientBuffer*>(tq_malloc(sizeof(ZelClientBuffer)));
  if (record == nullptr) {
    log_out_of_memory(device, width, height, format, usage, handle, stride);
    return -ENOMEM;
  }
  PendingBuffer buffer(record);
  if (pixel_format == nullptr) {
    ZEL_FAILURE_LINE(kAllocName, "bad parameter format (%d)\n", format);
    return -EINVAL;
  }
  buffer->bpp = pixel_format->bytesPerPixel;
  buffer->glFormat = pixel_format->glFormat;
  buffer->glType = pixel_format->glType;
  buffer->usage = usage;
  buffer->width = width;
  buffer->height = height;
  buffer->rowBytes = region->rowBytes;
  buffer->size = region->size;

  if (int status = create_resources(*buffer); status != 0) return status;
  if (!registry_add(&*buffer)) {
    log_out_of_memory(device, width, height, format, usage, handle, stride);
    return -ENOMEM;
  }
  finish_handle_header(*buffer);
  *stride = stride_in_pixels(*buffer);
  *handle = reinterpret_cast<buffer_handle_t>(buffer.release());
  return 0;
}

}  // namespace

extern "C" {

int ZelGrallocAlloc(alloc_device_t* device, int width, int height, int format, int usage,
                    buffer_handle_t* handle, int* stride) {
  ZEL_CALL_TRACE(kAllocName, ZEL_ALLOC_CALL "\n", ZEL_ALLOC_ARGS);
  const int status = allocate(device, width, height, format, usage, handle, stride);
  ZEL_CALL_TRACE(kAllocName, ZEL_ALLOC_CALL ": buffer %p\n", ZEL_ALLOC_ARGS,
                 handle != nullptr ? static_cast<const void*>(*handle) : nullptr);
  return status;
}

// Releases everything the handle names in this process; only this process's
// own allocation has a record from tq_malloc and a mapping of alloc's to give
// back, and only a copy registered here a mapping of register's.
int ZelGrallocFree(alloc_device_t* device, buffer_handle_t handle) {
  ZEL_CALL_TRACE(kFreeName, "(grdev %p, buffer %p)\n", static_cast<void*>(device),
                 static_cast<const void*>(handle));
  if (device == nullptr) return 0;
  if (handle == nullptr) return -EINVAL;
  ZelClientBuffer* buffer = zel_buffer(handle);
  const HandleCopy copy = copy_of(*buffer);  // before the registry forgets the record
  if (buffer->fd >= 0) close(buffer->fd);
  if (!registry_remove(buffer))
    ZEL_FAILURE_LINE(kFreeName, "Failed to find buffer %p in buffermap\n",
                     static_cast<void*>(buffer));
  ctlDestroyBuffer(buffer->hostId);
  if (maps_here(copy) && buffer->base != nullptr) munmap(buffer->base, buffer->size);
  if (copy == HandleCopy::kAllocation) {
    tq_free(buffer);
    return 0;
  }
  // The record stays its owner's: it names no descriptor, and no mapping
  // here, any more.
  buffer->fd = -1;
  if (copy == HandleCopy::kRegistered) {
    forget_registered_copy(buffer);
    buffer->base = nullptr;
    buffer->pid = 0;
  }
  return 0;
}

}

#undef ZEL_ALLOC_ARGS
#undef ZEL_ALLOC_CALL
