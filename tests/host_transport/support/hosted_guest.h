// What tests of guests against a real host share: a zel-host of the test's
// own and, in the test process, the module file loaded through the loader with the
// real libzel.so, its allocator open, and an inspector connection for reading
// host buffers back. Children forked from the test are guests of their own:
// libzel opens a fresh connection in each.
#ifndef ZEL_TESTS_HOSTED_GUEST_H
#define ZEL_TESTS_HOSTED_GUEST_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client_buffer.h"
#include "host_process.h"
#include <hardware/gralloc.h>
#include "gralloc_session.h"
#include "raw_client.h"

namespace zel::test {

inline constexpr int kCpuUsage = GRALLOC_USAGE_SW_READ_OFTEN | GRALLOC_USAGE_SW_WRITE_OFTEN;

struct Rect {
  int left, top, width, height;
};

inline buffer_handle_t handle_of(ZelClientBuffer* buffer) {
  return reinterpret_cast<buffer_handle_t>(buffer);
}

// A byte that depends on its position and a seed, never 0.
inline unsigned char pattern_byte(size_t index, unsigned seed) {
  return static_cast<unsigned char>((index * 31 + seed * 7) % 251 + 1);
}

// Fills the whole pixel area of this process's mapping with the seed's
// pattern, then locks and unlocks `rect` only; the result of the lock, else
// of the unlock.
inline int draw(const gralloc_module_t* module, ZelClientBuffer* buffer, Rect rect, unsigned seed) {
  void* pixels = nullptr;
  const int locked = module->lock(module, handle_of(buffer), kCpuUsage, rect.left, rect.top,
                                  rect.width, rect.height, &pixels);
  if (locked != 0) return locked;
  auto* bytes = static_cast<unsigned char*>(pixels);
  const size_t total = size_t(buffer->width) * buffer->height * buffer->bpp;
  for (size_t i = 0; i < total; ++i) bytes[i] = pattern_byte(i, seed);
  return module->unlock(module, handle_of(buffer));
}

// The rows of `rect` as the guest's mapping holds them now, over `before`
// (zeros when empty): what the host buffer holds after the upload of `rect`.
inline std::vector<unsigned char> with_rect_uploaded(const ZelClientBuffer* buffer, Rect rect,
                                                     std::vector<unsigned char> before = {}) {
  const size_t row = size_t(buffer->width) * buffer->bpp;
  if (before.empty()) before.assign(row * buffer->height, 0);
  const auto* guest = static_cast<const unsigned char*>(buffer->base) + kZelHeaderPageBytes;
  for (int y = rect.top; y < rect.top + rect.height; ++y) {
    const size_t offset = y * row + size_t(rect.left) * buffer->bpp;
    std::memcpy(&before[offset], guest + offset, size_t(rect.width) * buffer->bpp);
  }
  return before;
}

class HostedGuestTest : public ::testing::Test {
 protected:
  explicit HostedGuestTest(std::vector<std::string> host_options) : host_(std::move(host_options)) {}

  void SetUp() override {
    ASSERT_TRUE(host_.start()) << host_.log();
    setenv("ZEL_HOST_SOCKET", host_.socket_path().c_str(), 1);
    session_ = GrallocSession::open(ZEL_MODULE_FILE, GrallocSession::Devices::kAllocator);
    ASSERT_TRUE(session_.ok()) << session_.failed_step() << ": " << session_.status();
    module_ = session_.module();
    allocator_ = session_.allocator();
    ASSERT_TRUE(inspector_.open(host_.socket_path()));
  }

  void TearDown() override {
    release_all();
    session_ = GrallocSession();
  }

  // A buffer the fixture frees at the end, or null.
  ZelClientBuffer* allocate(int width, int height, int format, int usage = kCpuUsage) {
    buffer_handle_t handle = nullptr;
    int stride = 0;
    if (allocator_->alloc(allocator_, width, height, format, usage, &handle, &stride) != 0)
      return nullptr;
    buffers_.push_back(zel_buffer(handle));
    return buffers_.back();
  }

  void release(ZelClientBuffer* buffer) {
    buffers_.erase(std::remove(buffers_.begin(), buffers_.end(), buffer), buffers_.end());
    allocator_->free(allocator_, handle_of(buffer));
  }

  void release_all() {
    for (ZelClientBuffer* buffer : buffers_) allocator_->free(allocator_, handle_of(buffer));
    buffers_.clear();
  }

  HostProcess host_;
  GrallocSession session_;
  const gralloc_module_t* module_ = nullptr;
  alloc_device_t* allocator_ = nullptr;
  RawClient inspector_;
  std::vector<ZelClientBuffer*> buffers_;
};

}  // namespace zel::test

#endif
