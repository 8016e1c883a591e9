// Shared-memory regions: through /dev/ashmem where the kernel has it, else an
// anonymous memory file carrying the region's name (it shows in
// /proc/<pid>/maps as "/memfd:<name>").
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cutils/ashmem.h"

namespace {

// The ashmem driver's ioctls.
constexpr unsigned kAshmemNameLength = 256;
constexpr unsigned long kAshmemSetName = _IOW(0x77, 1, char[kAshmemNameLength]);
constexpr unsigned long kAshmemSetSize = _IOW(0x77, 3, size_t);

int fail_closing(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

int create_with_driver(int fd, const char* name, size_t size) {
  char buffer[kAshmemNameLength] = {};
  std::strncpy(buffer, name, sizeof buffer - 1);
  if (ioctl(fd, kAshmemSetName, buffer) < 0) return fail_closing(fd);
  if (ioctl(fd, kAshmemSetSize, size) < 0) return fail_closing(fd);
  return fd;
}

// Sealed at its size, as a driver region cannot change size once mapped: a
// process that maps a region it received checks its size once and may rely
// on it for as long as the mapping lives.
int create_memory_file(const char* name, size_t size) {
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (ftruncate64(fd, static_cast<off64_t>(size)) < 0) return fail_closing(fd);
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) < 0) return fail_closing(fd);
  return fd;
}

}  // namespace

extern "C" int ashmem_create_region(const char* name, size_t size) {
  if (name == nullptr) name = "";
  int fd = open("/dev/ashmem", O_RDWR | O_CLOEXEC);
  if (fd >= 0) return create_with_driver(fd, name, size);
  return create_memory_file(name, size);
}
