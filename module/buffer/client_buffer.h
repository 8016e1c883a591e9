// ZelClientBuffer, the buffer handle: a native handle (header, then one
// descriptor and 18 integers, or 19 integers) whose layout crosses processes.
// Every word is 32 bits, little-endian, with no gaps.
//
// Valid in: `fd` and `base` (with `pid`) name resources of the process whose
// copy this is; `createdBuf` names the record in the allocating process. The
// handle carries no lock: callers keep operations on one copy from overlapping.
#ifndef ZEL_BUFFER_CLIENT_BUFFER_H
#define ZEL_BUFFER_CLIENT_BUFFER_H

#include <cstddef>
#include <cstdint>

#include "page_size.h"
#include <cutils/native_handle.h>

inline constexpr std::uint32_t kZelBufferMagic = 0x17291729;
// Every region begins with one page that holds no pixels.
inline constexpr std::uint32_t kZelHeaderPageBytes = zel::kPageBytes;

struct ZelClientBuffer {
  // native_handle_t header
  std::int32_t version;
  std::int32_t numFds;
  std::int32_t numInts;
  // data[0] .. data[18]
  std::int32_t fd;
  std::uint32_t magic;
  std::uint32_t size;
  std::int32_t pid;
  void* base;
  const ZelClientBuffer* createdBuf;
  std::int32_t usage;
  std::int32_t bpp;
  std::uint32_t glFormat;
  std::uint32_t glType;
  std::int32_t width;
  std::int32_t height;
  std::int32_t rowBytes;
  std::uint64_t hostId;  // low word at 64, high word at 68
  std::int32_t lockLeft;
  std::int32_t lockTop;
  std::int32_t lockWidth;
  std::int32_t lockHeight;
};

static_assert(sizeof(void*) == 4, "the handle's addresses are 32-bit");
static_assert(sizeof(ZelClientBuffer) == 88 && alignof(ZelClientBuffer) == 4);
static_assert(offsetof(ZelClientBuffer, version) == 0 && offsetof(ZelClientBuffer, numFds) == 4 &&
              offsetof(ZelClientBuffer, numInts) == 8 && offsetof(ZelClientBuffer, fd) == 12 &&
              offsetof(ZelClientBuffer, magic) == 16 && offsetof(ZelClientBuffer, size) == 20 &&
              offsetof(ZelClientBuffer, pid) == 24 && offsetof(ZelClientBuffer, base) == 28 &&
              offsetof(ZelClientBuffer, createdBuf) == 32 &&
              offsetof(ZelClientBuffer, usage) == 36 && offsetof(ZelClientBuffer, bpp) == 40 &&
              offsetof(ZelClientBuffer, glFormat) == 44 &&
              offsetof(ZelClientBuffer, glType) == 48 && offsetof(ZelClientBuffer, width) == 52 &&
              offsetof(ZelClientBuffer, height) == 56 &&
              offsetof(ZelClientBuffer, rowBytes) == 60 &&
              offsetof(ZelClientBuffer, hostId) == 64 &&
              offsetof(ZelClientBuffer, lockLeft) == 72 &&
              offsetof(ZelClientBuffer, lockTop) == 76 &&
              offsetof(ZelClientBuffer, lockWidth) == 80 &&
              offsetof(ZelClientBuffer, lockHeight) == 84);
static_assert(offsetof(ZelClientBuffer, fd) == sizeof(native_handle_t),
              "data words follow the native-handle header");

// The handle behind a buffer_handle_t. The module takes every handle it is
// given to be one of its own (or a platform copy of one).
inline ZelClientBuffer* zel_buffer(buffer_handle_t handle) {
  return reinterpret_cast<ZelClientBuffer*>(const_cast<native_handle_t*>(handle));
}

#endif
