#include "injection.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "export.h"

namespace {

std::atomic<bool> region_armed{false};
std::atomic<int> region_error{0};
std::atomic<std::size_t> region_shortfall{0};
std::atomic<std::size_t> mapping_armed_length{0};
std::atomic<int> mapping_error{0};
char region_name[64];
std::atomic<int> allocations_before_failure{-1};
std::atomic<bool> allocation_failed{false};

// Regions are made on many threads while others fork: fork takes the lock,
// so that no child starts with it held, and the set is made before main (a
// child forked while another thread made it would wait for it forever).
class RegionFiles {
 public:
  RegionFiles() {
    pthread_atfork([] { files().mutex_.lock(); }, [] { files().mutex_.unlock(); },
                   [] { files().mutex_.unlock(); });
  }
  static RegionFiles& files() {
    static RegionFiles* instance = new RegionFiles;  // used until the process ends
    return *instance;
  }
  void note(int fd) {
    const std::optional<testing_support::FileIdentity> file = testing_support::file_identity(fd);
    if (!file) return;
    std::lock_guard lock(mutex_);
    made_.insert(*file);
  }
  std::set<testing_support::FileIdentity> made() {
    std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  std::mutex mutex_;
  std::set<testing_support::FileIdentity> made_;
};

const bool region_files_made_at_load = (RegionFiles::files(), true);

bool called_from_module(const void* return_address) {
  Dl_info info{};
  return dladdr(return_address, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "gralloc.cvn.so") != nullptr;
}

}  // namespace

namespace injection {

void fail_next_region(int error) {
  region_error = error;
  region_armed = true;
}

void fail_next_mapping(std::size_t length, int error) {
  mapping_error = error;
  mapping_armed_length = length;
}

void fail_module_allocation(int allocations_first) {
  if (allocations_first >= 0) allocation_failed = false;
  allocations_before_failure = allocations_first;
}

bool module_allocation_failed() { return allocation_failed; }

void shrink_next_region(std::size_t bytes) { region_shortfall = bytes; }

const char* last_region_name() { return region_name; }

std::set<testing_support::FileIdentity> regions_made() { return RegionFiles::files().made(); }

}  // namespace injection

extern "C" ZEL_EXPORT int ashmem_create_region(const char* name, size_t size) {
  if (region_armed.exchange(false)) {
    errno = region_error;
    return -1;
  }
  using Fn = int (*)(const char*, size_t);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "ashmem_create_region"));
  std::strncpy(region_name, name, sizeof region_name - 1);
  const int fd = real(name, size - std::min(size, region_shortfall.exchange(0)));
  if (fd >= 0) {
    const int error = errno;
    RegionFiles::files().note(fd);
    errno = error;
  }
  return fd;
}

extern "C" ZEL_EXPORT void* mmap(void* address, size_t length, int protection, int flags, int fd,
                                 off_t offset) {
  std::size_t armed = mapping_armed_length.load();
  if (armed != 0 && armed == length &&
      mapping_armed_length.compare_exchange_strong(armed, 0)) {
    errno = mapping_error;
    return MAP_FAILED;
  }
  // Straight to the kernel: looking the C library's mmap up could itself map.
  // syscall() reports failure as -1 with errno set, which is MAP_FAILED.
  return reinterpret_cast<void*>(
      syscall(SYS_mmap2, address, length, protection, flags, fd, offset / 4096));
}

// Replaced together, so that what operator new takes from malloc goes back
// to free under any sanitizer too. The module's own operator new draws on the
// nothrow form, which is where its running out of memory is injected.
void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (allocations_before_failure.load() >= 0 && called_from_module(__builtin_return_address(0)) &&
      allocations_before_failure.fetch_sub(1) == 0) {
    allocation_failed = true;
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
