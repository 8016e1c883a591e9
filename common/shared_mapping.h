// The owner of one mapping of a memory file: unmaps it when it goes.
#ifndef ZEL_COMMON_SHARED_MAPPING_H
#define ZEL_COMMON_SHARED_MAPPING_H

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "result.h"
#include "unique_fd.h"

namespace zel {

class SharedMapping {
 public:
  // `length` bytes of `file` from its start, shared; the status of mmap
  // when it fails. The mapping stays valid after the file is closed.
  static Result<SharedMapping> map(const UniqueFd& file, std::size_t length, int protection,
                                   int flags = MAP_SHARED) {
    void* address = mmap(nullptr, length, protection, flags, file.get(), 0);
    if (address == MAP_FAILED) return Failure{-errno};
    return SharedMapping(address, length);
  }

  SharedMapping() = default;
  SharedMapping(SharedMapping&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  SharedMapping& operator=(SharedMapping&& other) noexcept {
    if (this != &other) {
      unmap();
      address_ = std::exchange(other.address_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  ~SharedMapping() { unmap(); }

  std::uint8_t* data() const { return static_cast<std::uint8_t*>(address_); }
  std::size_t length() const { return length_; }
  explicit operator bool() const { return address_ != nullptr; }

 private:
  SharedMapping(void* address, std::size_t length) : address_(address), length_(length) {}
  void unmap() {
    if (address_ != nullptr) munmap(address_, length_);
    address_ = nullptr;
  }
  void* address_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace zel

#endif
