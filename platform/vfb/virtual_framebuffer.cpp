// Interposes open, ioctl and close for the framebuffer device files only.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/virtual_framebuffer.h"

namespace {

// The paths that are intercepted at all; device_present then decides which of them exist. A path
// outside this list goes to the C library.
constexpr const char* kDevicePaths[] = {"/dev/graphics/fb0", "/dev/fb0"};
constexpr char kDefaultPaths[] = "/dev/graphics/fb0";

struct Geometry {
  unsigned xres = 1280, yres = 720, bits_per_pixel = 32;
};

// Descriptors handed out for the virtual device, so that ioctl knows them.
class DeviceDescriptors {
 public:
  void add(int fd) {
    std::lock_guard lock(mutex_);
    fds_.insert(fd);
  }
  // Tells whether the descriptor was in the set. An unknown one is no error, since close passes in
  // every descriptor of the process.
  bool remove(int fd) {
    std::lock_guard lock(mutex_);
    return fds_.erase(fd) != 0;
  }
  bool contains(int fd) {
    std::lock_guard lock(mutex_);
    return fds_.count(fd) != 0;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(fds_.size());
  }

  // For the fork handlers, which hold the mutex across fork. Otherwise the child could inherit it
  // locked by a thread that does not exist there, and its first close would hang.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
  std::set<int> fds_;
};

// Every close() of the process passes here, from any thread, also while
// another thread forks and after static destructors have run: the set is
// made when the library loads, never destroyed, and fork() takes its lock.
DeviceDescriptors& descriptors() {
  static DeviceDescriptors* instance = [] {
    auto* made = new DeviceDescriptors;
    // The first handler locks before the fork; the other two unlock in the parent and in the
    // child. They call descriptors() only when a fork happens, after this initialiser has
    // finished, so it is not entered again.
    pthread_atfork([] { descriptors().lock(); }, [] { descriptors().unlock(); },
                   [] { descriptors().unlock(); });
    return made;
  }();
  return *instance;
}

__attribute__((constructor)) void make_descriptors_at_load() { descriptors(); }

// Finds the next definition after this library's own in the search order. Calling open or close by
// name here would come straight back to the functions below. Fn must match the real signature, as
// the cast checks nothing.
template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool is_device_path(const char* path) {
  if (path == nullptr) return false;
  for (const char* device : kDevicePaths)
    if (std::strcmp(path, device) == 0) return true;
  return false;
}

// The added colons make the match cover whole entries: "/dev/fb0" becomes ":/dev/fb0:", which is
// not found in ":/dev/fb01:". An empty setting becomes "::" and matches neither device, while an
// unset one takes the default.
bool device_present(const char* path) {
  const char* setting = std::getenv(ZEL_VFB_PATHS);
  std::string list = ":" + std::string(setting != nullptr ? setting : kDefaultPaths) + ":";
  return list.find(":" + std::string(path) + ":") != std::string::npos;
}

Geometry configured_geometry() {
  Geometry geometry;
  if (const char* setting = std::getenv(ZEL_VFB_GEOMETRY)) {
    unsigned x = 0, y = 0, bpp = 32;
    // Two numbers are enough: "1920x1080" keeps 32 bits per pixel. With fewer, as in "1920", the
    // whole default geometry stays, not a mix of both.
    if (std::sscanf(setting, "%ux%ux%u", &x, &y, &bpp) >= 2) geometry = {x, y, bpp};
  }
  return geometry;
}

int open_device(const char* path, int flags) {
  if (!device_present(path)) {
    errno = ENOENT;
    return -1;
  }
  using OpenFn = int (*)(const char*, int, ...);
  static const auto real_open = next<OpenFn>("open");
  // Opening /dev/null yields a real kernel descriptor, so its number cannot clash with another
  // open file and the real close can release it. Of the caller's flags only O_CLOEXEC is kept.
  int fd = real_open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
  if (fd >= 0) descriptors().add(fd);
  return fd;
}

int query_screen(void* argument) {
  if (const char* forced = std::getenv(ZEL_VFB_QUERY_ERRNO)) {
    errno = std::atoi(forced);
    return -1;
  }
  Geometry geometry = configured_geometry();
  // Fields not set below are reported as zero. The virtual size equals the visible one, so there
  // is no second page to pan to.
  fb_var_screeninfo info{};
  info.xres = info.xres_virtual = geometry.xres;
  info.yres = info.yres_virtual = geometry.yres;
  info.bits_per_pixel = geometry.bits_per_pixel;
  std::memcpy(argument, &info, sizeof info);
  return 0;
}

int mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, int) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  if (is_device_path(path)) return open_device(path, flags);
  va_list args;
  va_start(args, flags);
  int mode = mode_argument(flags, args);
  va_end(args);
  using OpenFn = int (*)(const char*, int, ...);
  static const auto real_open = next<OpenFn>("open");
  return real_open(path, flags, mode);
}

// A separate symbol that programs built for large files call instead of open, so it needs the same
// device check.
int open64(const char* path, int flags, ...) {
  if (is_device_path(path)) return open_device(path, flags);
  va_list args;
  va_start(args, flags);
  int mode = mode_argument(flags, args);
  va_end(args);
  using OpenFn = int (*)(const char*, int, ...);
  static const auto real_open64 = next<OpenFn>("open64");
  return real_open64(path, flags, mode);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  // Only descriptors in the set are answered here. On those, any request but the screen query
  // fails with ENOTTY and never reaches the /dev/null behind them.
  if (descriptors().contains(fd)) {
    if (request == FBIOGET_VSCREENINFO) return query_screen(argument);
    errno = ENOTTY;
    return -1;
  }
  using IoctlFn = int (*)(int, unsigned long, ...);
  static const auto real_ioctl = next<IoctlFn>("ioctl");
  return real_ioctl(fd, request, argument);
}

int close(int fd) {
  // Must come before the real close. Once that frees number 7, say, another thread may open the
  // device and be given 7 again; removing it afterwards would drop the new entry, and ioctl would
  // no longer know it.
  descriptors().remove(fd);
  using CloseFn = int (*)(int);
  static const auto real_close = next<CloseFn>("close");
  return real_close(fd);
}

int vfb_open_descriptors(void) { return descriptors().count(); }

}
