// Owning wrappers for a descriptor and a shared mapping: each closes or unmaps
// what it holds when it goes.
#ifndef ZEL_HOST_UNIQUE_FD_H
#define ZEL_HOST_UNIQUE_FD_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

namespace zel::host {

// Move-only owners, so an early return releases the resource without cleanup code. A move leaves
// the source empty, at -1 or null, and the destructors skip an empty one, so a move never releases
// a resource twice.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // `fd` must not be the descriptor already held, which would be closed and then kept.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

class SharedMapping {
 public:
  SharedMapping() = default;
  // Takes over a mapping that mmap() has made; MAP_FAILED must not come here, as it is not null
  // and would count as held.
  SharedMapping(void* address, std::size_t length) : address_(address), length_(length) {}
  SharedMapping(SharedMapping&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  SharedMapping& operator=(SharedMapping&& other) noexcept {
    // Moving an object into itself must do nothing: unmap() would otherwise drop the pages it is
    // meant to keep.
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

  unsigned char* data() const { return static_cast<unsigned char*>(address_); }
  std::size_t length() const { return length_; }

 private:
  void unmap() {
    if (address_ != nullptr) munmap(address_, length_);
    address_ = nullptr;
  }
  void* address_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace zel::host

#endif
