// The baseline of every allocation figure: what any allocator of a cleared
// shared region must pay, with nothing of its own.
#ifndef BENCH_RAW_REGION_H
#define BENCH_RAW_REGION_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace bench {

// Anonymous memory file, size, shared mapping, clearing, unmapping, closing.
inline void raw_region_cycle(std::size_t bytes) {
  const int fd = memfd_create("baseline", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) std::abort();
  void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) std::abort();
  std::memset(base, 0, bytes);
  munmap(base, bytes);
  close(fd);
}

}  // namespace bench

#endif
