// CPU access: lock hands out the pixels of this process's mapping and records
// the rectangle; unlock uploads that rectangle to the host buffer.
#include <cstdint>
#include <cstring>

#include "buffer_layout.h"
#include "handle_copy.h"
#include "host_calls.h"
#include "module_log.h"
#include "operations.h"

namespace {

constexpr char kLockName[] = "ZelGrallocLock";
constexpr char kUnlockName[] = "ZelGrallocUnlock";

std::uint8_t* pixels_of(const ZelClientBuffer& buffer) {
  return static_cast<std::uint8_t*>(buffer.base) + kZelHeaderPageBytes;
}

bool inside(std::int32_t start, std::int32_t length, std::int32_t limit) {
  return std::int64_t{start} + length <= limit;
}

// The pending rectangle lies in the buffer and the buffer's rows in its
// region, so that nothing is read beyond `size` even for a handle whose
// fields another process filled in.
bool pending_rectangle_readable(const ZelClientBuffer& buffer) {
  return buffer.lockLeft >= 0 && buffer.lockTop >= 0 &&
         inside(buffer.lockLeft, buffer.lockWidth, buffer.width) &&
         inside(buffer.lockTop, buffer.lockHeight, buffer.height) && has_pixel_rows(buffer) &&
         buffer.base != nullptr && maps_here(copy_of(buffer));
}

// Packs the rectangle's rows into a scratch block from tq_malloc, or null.
void* copy_rectangle(const ZelClientBuffer& buffer) {
  const std::size_t row_bytes = std::size_t(buffer.lockWidth) * buffer.bpp;
  auto* scratch = static_cast<std::uint8_t*>(tq_malloc(row_bytes * buffer.lockHeight));
  if (scratch == nullptr) return nullptr;
  const std::size_t stride = std::size_t(buffer.width) * buffer.bpp;
  const std::uint8_t* source =
      pixels_of(buffer) + std::size_t(buffer.lockTop) * stride + std::size_t(buffer.lockLeft) * buffer.bpp;
  // Each row starts in another page, where the processor's own prefetching
  // starts again: asking for the rows two ahead keeps the reads of a cold
  // buffer in flight while a row is copied.
  constexpr std::int32_t kRowsAhead = 2;
  constexpr std::size_t kLineBytes = 64;
  for (std::int32_t row = 0; row < buffer.lockHeight; ++row) {
    if (row + kRowsAhead < buffer.lockHeight) {
      const std::uint8_t* ahead = source + (row + kRowsAhead) * stride;
      for (std::size_t at = 0; at < row_bytes; at += kLineBytes) __builtin_prefetch(ahead + at);
    }
    std::memcpy(scratch + row * row_bytes, source + row * stride, row_bytes);
  }
  return scratch;
}

}  // namespace

extern "C" {

int ZelGrallocLock(const gralloc_module_t* module, buffer_handle_t handle, int usage, int l,
                   int t, int w, int h, void** vaddr) {
#define ZEL_LOCK_CALL "(module %p, buffer %p, usage 0x%08x, l %d, t %d, w %d, h %d, vaddrp %p)"
#define ZEL_LOCK_ARGS                                                                     \
  static_cast<const void*>(module), static_cast<const void*>(handle),                    \
      static_cast<unsigned>(usage), l, t, w, h, static_cast<void*>(vaddr)
  ZEL_CALL_TRACE(kLockName, ZEL_LOCK_CALL "\n", ZEL_LOCK_ARGS);
  ZelClientBuffer* buffer = zel_buffer(handle);
  if (t < 0 || l < 0 || h < 0 || w < 0) {
    ZEL_REJECTION_LINE(kLockName, "Invalid dimensions for lock: l %d, t %d, w %d, h %d\n", l, t,
                       w, h);
    return -EINVAL;
  }
  if (!inside(l, w, buffer->width) || !inside(t, h, buffer->height)) {
    ZEL_REJECTION_LINE(kLockName, "Invalid dimensions for lock\n");
    return -EINVAL;
  }
  if (buffer->base == nullptr || !maps_here(copy_of(*buffer))) {
    ZEL_REJECTION_LINE(kLockName, "No mapping for buffer %p\n", static_cast<const void*>(handle));
    *vaddr = nullptr;
    return -EINVAL;
  }
  if (!has_pixel_rows(*buffer)) {
    ZEL_REJECTION_LINE(kLockName, "No CPU pixels in buffer %p\n", static_cast<const void*>(handle));
    return -EINVAL;
  }
  // Records of different threads' buffers can share a cache line: a lock
  // that repeats the pending rectangle leaves the line clean.
  if (buffer->lockWidth != w || buffer->lockHeight != h || buffer->lockLeft != l ||
      buffer->lockTop != t) {
    buffer->lockWidth = w;
    buffer->lockHeight = h;
    buffer->lockLeft = l;
    buffer->lockTop = t;
  }
  *vaddr = pixels_of(*buffer);
  ZEL_CALL_TRACE(kLockName, ZEL_LOCK_CALL ": vaddr %p\n", ZEL_LOCK_ARGS, *vaddr);
  return 0;
#undef ZEL_LOCK_ARGS
#undef ZEL_LOCK_CALL
}

int ZelGrallocUnlock(const gralloc_module_t* module, buffer_handle_t handle) {
  ZEL_CALL_TRACE(kUnlockName, "(module %p, buffer %p)\n", static_cast<const void*>(module),
            static_cast<const void*>(handle));
  ZelClientBuffer* buffer = zel_buffer(handle);
  if (buffer->lockWidth <= 0 || buffer->lockHeight <= 0) return 0;
  if (!pending_rectangle_readable(*buffer)) return 0;

  const bool whole_buffer =
      buffer->lockWidth == buffer->width && buffer->lockHeight == buffer->height;
  void* scratch = nullptr;
  if (!whole_buffer) {
    scratch = copy_rectangle(*buffer);
    if (scratch == nullptr) {
      ZEL_THREAD_FAILURE_LINE(kUnlockName, "(module %p, buffer %p): failed to allocate mem\n",
                              static_cast<const void*>(module), static_cast<const void*>(handle));
      return 0;
    }
  }
  // A whole-buffer lock was taken at (0, 0): the mapping's rows are already
  // in the upload layout.
  ctlUpdateBuffer(buffer->hostId, whole_buffer ? 0 : buffer->lockLeft,
                  whole_buffer ? 0 : buffer->lockTop, buffer->lockWidth, buffer->lockHeight,
                  buffer->glFormat, buffer->glType, whole_buffer ? pixels_of(*buffer) : scratch);
  if (scratch != nullptr) tq_free(scratch);
  buffer->lockWidth = 0;
  buffer->lockHeight = 0;
  return 0;
}

}
