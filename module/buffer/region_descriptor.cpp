#include "region_descriptor.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
// The ashmem driver's size query; its regions are character devices whose
// file size says nothing.
constexpr unsigned long kAshmemGetSize = _IO(0x77, 4);
}  // namespace

std::optional<std::uint64_t> region_file_bytes(int fd) noexcept {
  struct stat64 status {};
  if (fstat64(fd, &status) != 0) return std::nullopt;
  if (!S_ISCHR(status.st_mode)) return static_cast<std::uint64_t>(status.st_size);
  const int bytes = ioctl(fd, kAshmemGetSize, nullptr);
  if (bytes < 0) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

void close_on_exec(int fd) noexcept {
  const int error = errno;
  fcntl(fd, F_SETFD, FD_CLOEXEC);  // the only descriptor flag there is
  errno = error;
}

int descriptor_above_zero(int fd) noexcept {
  if (fd != 0) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  const int error = errno;
  close(fd);
  errno = error;
  return moved;
}
