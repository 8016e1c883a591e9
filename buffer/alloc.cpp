// Allocation and release of buffers: a shared-memory region in the guest,
// mapped and cleared in the allocating process, and a host buffer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "buffer_layout.h"
#include "host_calls.h"
#include "module_log.h"
#include "operations.h"
#include "pixel_format.h"
#include "registry.h"
#include "platform/ashmem.h"

namespace {

constexpr char kAllocName[] = "ZelGrallocAlloc";
constexpr char kFreeName[] = "ZelGrallocFree";
constexpr char kRegionName[] = "gralloc-buffer";

// A record under construction. Until released to the caller it owns its
// descriptor and mapping, and gives all three back in this order: descriptor,
// mapping, record.
class PendingBuffer {
 public:
  explicit PendingBuffer(ZelClientBuffer* record) : record_(record) { init_client_buffer(*record); }
  PendingBuffer(const PendingBuffer&) = delete;
  PendingBuffer& operator=(const PendingBuffer&) = delete;
  ~PendingBuffer() {
    if (record_ == nullptr) return;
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

// Region, mapping, clearing and host buffer for a record whose geometry is
// set. Returns 0 or the failure's status, after its line.
int create_resources(ZelClientBuffer& buffer) {
  buffer.fd = ashmem_create_region(kRegionName, buffer.size);
  if (buffer.fd < 0) {
    const int error = errno;
    ZEL_LOG_FAILURE(kAllocName, "Failed to create ashmem region: err %d\n", error);
    return error > 0 ? -error : -ENOMEM;
  }
  void* base = mmap(nullptr, buffer.size, PROT_READ | PROT_WRITE, MAP_SHARED, buffer.fd, 0);
  if (base == MAP_FAILED) {
    const int error = errno;
    ZEL_LOG_FAILURE(kAllocName, "Failed to mmap: err %d\n", error);
    return error > 0 ? -error : -ENOMEM;
  }
  buffer.base = base;
  std::memset(buffer.base, 0, buffer.size);
  buffer.hostId = ctlCreateBuffer(buffer.width, buffer.height, buffer.glFormat, buffer.glType);
  if (buffer.hostId == 0) {
    ZEL_LOG_FAILURE(kAllocName, "ctlCreateBuffer() failed\n");
    return -1;
  }
  return 0;
}

int allocate(alloc_device_t* device, int width, int height, int format, int usage, buffer_handle_t* handle,
             int* stride) {
  if (handle == nullptr || stride == nullptr) {
    ZEL_LOG_FAILURE(kAllocName, "bad parameter: null bufferp or stridep\n");
    return -EINVAL;
  }
  const PixelFormat* pixel_format = find_pixel_format(format);
  const std::optional<RegionSize> region =
      pixel_format != nullptr ? region_size(width, height, pixel_format->bytesPerPixel, usage)
                              : std::nullopt;
  // Refused before anything exists: the handle's 32-bit fields cannot hold it.
  if (pixel_format != nullptr && !region) {
    ZEL_LOG_FAILURE(kAllocName, "bad parameter size (w %d, h %d, format %d)\n", width, height,
                    format);
    return -EINVAL;
  }

  auto* record = static_cast<ZelClientBuffer*>(tq_malloc(sizeof(ZelClientBuffer)));
  if (record == nullptr) {
    ZEL_LOG_FAILURE(kAllocName,
                    "(grdev %p, w %d, h %d, format 0x%08x, usage 0x%08x, bufferp %p, stridep %p): "
                    "memory allocation failed\n",
                    static_cast<void*>(device), width, height, static_cast<unsigned>(format),
                    static_cast<unsigned>(usage), static_cast<void*>(handle),
                    static_cast<void*>(stride));
    return -ENOMEM;
  }
  PendingBuffer buffer(record);
  if (pixel_format == nullptr) {
    ZEL_LOG_FAILURE(kAllocName, "bad parameter format (%d)\n", format);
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

  registry_add(&*buffer);
  finish_handle_header(*buffer);
  *stride = stride_in_pixels(*buffer);
  *handle = reinterpret_cast<buffer_handle_t>(buffer.release());
  return 0;
}

}  // namespace

extern "C" {

int ZelGrallocAlloc(alloc_device_t* device, int width, int height, int format, int usage,
                    buffer_handle_t* handle, int* stride) {
  ZEL_TRACE(kAllocName, "(grdev %p, w %d, h %d, format 0x%08x, usage 0x%08x, bufferp %p, stridep %p)\n",
            static_cast<void*>(device), width, height, static_cast<unsigned>(format),
            static_cast<unsigned>(usage), static_cast<void*>(handle), static_cast<void*>(stride));
  const int status = allocate(device, width, height, format, usage, handle, stride);
  ZEL_TRACE(kAllocName,
            "(grdev %p, w %d, h %d, format 0x%08x, usage 0x%08x, bufferp %p, stridep %p): buffer %p\n",
            static_cast<void*>(device), width, height, static_cast<unsigned>(format),
            static_cast<unsigned>(usage), static_cast<void*>(handle), static_cast<void*>(stride),
            handle != nullptr ? static_cast<const void*>(*handle) : nullptr);
  return status;
}

int ZelGrallocFree(alloc_device_t* device, buffer_handle_t handle) {
  ZEL_TRACE(kFreeName, "(grdev %p, buffer %p)\n", static_cast<void*>(device),
            static_cast<const void*>(handle));
  if (device == nullptr) return 0;
  if (handle == nullptr) return -EINVAL;
  ZelClientBuffer* buffer = zel_buffer(handle);
  if (buffer->fd >= 0) close(buffer->fd);
  if (!registry_remove(buffer))
    ZEL_LOG_FAILURE(kFreeName, "Failed to find buffer %p in buffermap\n",
                    static_cast<void*>(buffer));
  ctlDestroyBuffer(buffer->hostId);
  if (buffer->base != nullptr) munmap(buffer->base, buffer->size);
  tq_free(buffer);
  return 0;
}

}
