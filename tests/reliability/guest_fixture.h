// What the reliability tests share: a zel-host of the test's own (with
// inspection, a small display) and, in the test process, the module loaded
// through the loader with the real libzel.so, its allocator open, and an
// inspector connection for reading host buffers back. Children forked from
// the test are guests of their own: libzel opens a fresh connection in each.
#ifndef ZEL_TESTS_RELIABILITY_GUEST_FIXTURE_H
#define ZEL_TESTS_RELIABILITY_GUEST_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "client_buffer.h"
#include "host_footprint.h"
#include "host_process.h"
#include "platform/gralloc_records.h"
#include "platform/hardware_module.h"
#include "raw_client.h"

namespace zel::test {

inline constexpr int kCpuUsage = GRALLOC_USAGE_SW_READ_OFTEN | GRALLOC_USAGE_SW_WRITE_OFTEN;
inline constexpr int kDisplayWidth = 160;
inline constexpr int kDisplayHeight = 120;

struct Rect {
  int left, top, width, height;
};

inline buffer_handle_t handle_of(ZelClientBuffer* buffer) {
  return reinterpret_cast<buffer_handle_t>(buffer);
}

inline unsigned char pattern_byte(size_t index, unsigned seed) {
  return static_cast<unsigned char>((index * 31 + seed * 7) % 251 + 1);
}

// Fills the whole pixel area with the seed's pattern, then locks and unlocks
// `rect` only; the result of the lock, else of the unlock.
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

// Memory shared by the test and its forked guests (counters, flags): one
// anonymous shared mapping holding a T, gone with the object.
template <typename T>
class SharedBlock {
 public:
  SharedBlock() {
    void* address = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    value_ = address == MAP_FAILED ? nullptr : new (address) T();
  }
  ~SharedBlock() {
    if (value_ != nullptr) munmap(value_, sizeof(T));
  }
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  T* value_ = nullptr;
};

// How a forked child ended: its exit status, or 128 + the signal.
inline int wait_for(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class GuestFixture : public ::testing::Test {
 protected:
  explicit GuestFixture(std::vector<std::string> extra_options = {}) : host_(host_options(extra_options)) {}

  static std::vector<std::string> host_options(const std::vector<std::string>& extra) {
    std::vector<std::string> options = {
        "--inspect", "--max-buffer-bytes", "268435456", "--display",
        std::to_string(kDisplayWidth) + "x" + std::to_string(kDisplayHeight)};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
  }

  void SetUp() override {
    ASSERT_TRUE(host_.start()) << host_.log();
    setenv("ZEL_HOST_SOCKET", host_.socket_path().c_str(), 1);
    setenv("ZEL_HW_MODULE_PATH", ZEL_MODULE_DIR, 1);
    const std::string geometry =
        std::to_string(kDisplayWidth) + "x" + std::to_string(kDisplayHeight) + "x32";
    setenv("ZEL_VFB_GEOMETRY", geometry.c_str(), 1);
    const hw_module_t* hw = nullptr;
    ASSERT_EQ(hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &hw), 0);
    module_ = reinterpret_cast<const gralloc_module_t*>(hw);
    hw_device_t* device = nullptr;
    ASSERT_EQ(hw->methods->open(hw, GRALLOC_HARDWARE_GPU0, &device), 0);
    allocator_ = reinterpret_cast<alloc_device_t*>(device);
    ASSERT_TRUE(inspector_.open(host_.socket_path()));
  }

  void TearDown() override {
    for (ZelClientBuffer* buffer : buffers_) allocator_->free(allocator_, handle_of(buffer));
    if (allocator_ != nullptr) allocator_->common.close(&allocator_->common);
  }

  ZelClientBuffer* allocate(int width, int height, int format, int usage = kCpuUsage) {
    buffer_handle_t handle = nullptr;
    int stride = 0;
    if (allocator_->alloc(allocator_, width, height, format, usage, &handle, &stride) != 0)
      return nullptr;
    buffers_.push_back(zel_buffer(handle));
    return buffers_.back();
  }

  void release_all() {
    for (ZelClientBuffer* buffer : buffers_) allocator_->free(allocator_, handle_of(buffer));
    buffers_.clear();
  }

  // The host's counters once it has served everything sent before: the
  // inspector's request queues behind nothing, so wait for `done`.
  template <typename Condition>
  bool host_reaches(Condition done, double seconds = 20.0) {
    return eventually([&] { return done(inspector_.stats()); }, seconds);
  }

  HostProcess host_;
  const gralloc_module_t* module_ = nullptr;
  alloc_device_t* allocator_ = nullptr;
  RawClient inspector_;
  std::vector<ZelClientBuffer*> buffers_;
};

}  // namespace zel::test

#endif
