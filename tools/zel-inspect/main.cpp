// zel-inspect: loads a gralloc module the way the platform does, prints its
// records, and takes one buffer of each accepted format through alloc, lock,
// unlock and free, printing each handle. For people bringing the module up on
// a new guest. Exits non-zero, naming the step, when any step fails.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client_buffer.h"
#include "gralloc_session.h"
#include "socket_path.h"
#include "version.h"
#include <hardware/gralloc.h>
#include <hardware/hardware.h>

namespace {

// The pointers refer to the literal default or into argv, so nothing is copied or freed. A null
// `host` means the environment is left as it is.
struct Options {
  const char* id = GRALLOC_HARDWARE_MODULE_ID;
  const char* file = nullptr;
  const char* host = nullptr;
};

void usage(std::FILE* stream) {
  std::fprintf(stream,
               "usage: zel-inspect [--id <module id> | --file <module file>] [--host <socket>]\n"
               "  --id    find the module on the search path (ZEL_HW_MODULE_PATH); default gralloc\n"
               "  --file  open this module file instead\n"
               "  --host  the host renderer's socket (default: ZEL_HOST_SOCKET, else the\n"
               "          host's own default)\n"
               "  --help, --version\n");
}

// False with what is wrong in `error`.
bool parse(int argc, char** argv, Options& options, std::string& error) {
  // Each option needs a value, so one lookup picks the field to fill and the code after it is
  // shared. A repeated option keeps its last value, and an empty value counts as missing.
  for (int i = 1; i < argc; ++i) {
    const char** target = std::strcmp(argv[i], "--id") == 0     ? &options.id
                          : std::strcmp(argv[i], "--file") == 0 ? &options.file
                          : std::strcmp(argv[i], "--host") == 0 ? &options.host
                                                                : nullptr;
    if (target == nullptr) {
      error = std::string("unknown option ") + argv[i];
      return false;
    }
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      error = std::string(argv[i]) + " needs a value";
      return false;
    }
    *target = argv[++i];
  }
  return true;
}

// Returns 1 so that a caller can report and return in one statement. Negative statuses other than
// -1 are read as negated errno values: -22 prints "Invalid argument". The -1 case has to be tested
// first, because strerror would describe it as a permission error. A positive status gets no
// explanation.
int failed(const char* step, int status) {
  // -1 is the module's status for a host buffer that could not be created.
  const char* meaning = status == -1 ? "no host buffer" : status < 0 ? std::strerror(-status) : "";
  std::printf("FAILED: %s: status %d (%s)\n", step, status, meaning);
  return 1;
}

// Function slots are shown as set or null rather than as addresses, which would tell a reader
// little and could change from run to run.
const char* slot(const void* pointer) { return pointer != nullptr ? "set" : "null"; }

void print_module(const gralloc_module_t* m) {
  const hw_module_t& c = m->common;
  std::printf("module record\n");
  std::printf("  tag                 0x%08x\n", c.tag);
  std::printf("  module_api_version  %u\n", c.module_api_version);
  std::printf("  hal_api_version     %u\n", c.hal_api_version);
  std::printf("  id                  \"%s\"\n", c.id);
  std::printf("  name                \"%s\"\n", c.name);
  std::printf("  author              \"%s\"\n", c.author);
  // The methods table is tested before its `open` slot is read, so a record without a table prints
  // "null" instead of crashing the tool.
  std::printf("  methods->open       %s\n", slot(c.methods != nullptr ? reinterpret_cast<const void*>(c.methods->open) : nullptr));
  std::printf("  registerBuffer      %s\n", slot(reinterpret_cast<const void*>(m->registerBuffer)));
  std::printf("  unregisterBuffer    %s\n", slot(reinterpret_cast<const void*>(m->unregisterBuffer)));
  std::printf("  lock                %s\n", slot(reinterpret_cast<const void*>(m->lock)));
  std::printf("  unlock              %s\n", slot(reinterpret_cast<const void*>(m->unlock)));
  std::printf("  perform             %s\n", slot(reinterpret_cast<const void*>(m->perform)));
}

// This only shows which slots are filled and calls none of them; exercise_format calls alloc and
// free later.
void print_allocator(const alloc_device_t* d) {
  std::printf("allocator device \"gpu0\"\n");
  std::printf("  tag 0x%08x, version %u, alloc %s, free %s, dump %s\n", d->common.tag,
              d->common.version, slot(reinterpret_cast<const void*>(d->alloc)),
              slot(reinterpret_cast<const void*>(d->free)), slot(reinterpret_cast<const void*>(d->dump)));
}

void print_framebuffer(const framebuffer_device_t* f) {
  std::printf("framebuffer device \"fb0\"\n");
  std::printf("  tag 0x%08x, version %u, flags 0x%x\n", f->common.tag, f->common.version, f->flags);
  // The format is printed in decimal, so it can be compared with the format numbers printed for
  // the buffers further down.
  std::printf("  width %u, height %u, stride %d, format %d\n", f->width, f->height, f->stride, f->format);
  std::printf("  xdpi %.1f, ydpi %.1f, fps %.1f\n", f->xdpi, f->ydpi, f->fps);
  std::printf("  swap interval %d..%d, framebuffers %d\n", f->minSwapInterval, f->maxSwapInterval,
              f->numFramebuffers);
  std::printf("  setSwapInterval %s, setUpdateRect %s, post %s, compositionComplete %s\n",
              slot(reinterpret_cast<const void*>(f->setSwapInterval)),
              slot(reinterpret_cast<const void*>(f->setUpdateRect)),
              slot(reinterpret_cast<const void*>(f->post)),
              slot(reinterpret_cast<const void*>(f->compositionComplete)));
}

// The handle's words after the native-handle header, as the platform sees them.
void print_handle(buffer_handle_t handle) {
  // The two counts are printed first because they determine how many data words follow.
  std::printf("    native handle: version %d, %d fds, %d ints\n", handle->version, handle->numFds,
              handle->numInts);
  std::printf("    data:");
  // File descriptors come first in `data` and the integers follow them, so one loop over the sum
  // of both counts covers the whole payload.
  for (int i = 0; i < handle->numFds + handle->numInts; ++i)
    std::printf(" %08x", static_cast<unsigned>(handle->data[i]));
  std::printf("\n");
  // The same handle is now read through the module's own structure, so each named field can be
  // matched against the raw words above.
  const ZelClientBuffer* b = zel_buffer(handle);
  std::printf("    fd %d, magic 0x%08x, size %u, pid %d, base %p, createdBuf %p\n", b->fd, b->magic,
              b->size, b->pid, b->base, static_cast<const void*>(b->createdBuf));
  std::printf("    usage 0x%x, bpp %d, glFormat 0x%04x, glType 0x%04x, %dx%d, rowBytes %d\n",
              static_cast<unsigned>(b->usage), b->bpp, b->glFormat, b->glType, b->width, b->height,
              b->rowBytes);
  std::printf("    hostId 0x%016llx, lock rectangle %d,%d %dx%d\n",
              static_cast<unsigned long long>(b->hostId), b->lockLeft, b->lockTop, b->lockWidth,
              b->lockHeight);
}

// Pairs the number passed to alloc with the name used in the output and in failure messages.
struct Format {
  int number;
  const char* name;
};
// main goes through this table in order, so a format added here is exercised without any other
// change.
constexpr Format kFormats[] = {{HAL_PIXEL_FORMAT_RGBA_8888, "RGBA_8888"},
                               {HAL_PIXEL_FORMAT_RGBX_8888, "RGBX_8888"},
                               {HAL_PIXEL_FORMAT_RGB_888, "RGB_888"},
                               {HAL_PIXEL_FORMAT_RGB_565, "RGB_565"},
                               {HAL_PIXEL_FORMAT_BGRA_8888, "BGRA_8888"}};

// Takes one buffer through its whole life and returns 0 or 1. Once alloc has succeeded, every path
// reaches free, so a failed lock or unlock doesn't leak the buffer, and a failure in free is
// reported in addition to an earlier one.
int exercise_format(const gralloc_module_t* m, alloc_device_t* gpu, const Format& format) {
  constexpr int kWidth = 64, kHeight = 32;
  // The same usage serves alloc and lock, so the lock asks for no access the buffer wasn't
  // allocated for.
  constexpr int kUsage = GRALLOC_USAGE_SW_READ_OFTEN | GRALLOC_USAGE_SW_WRITE_OFTEN;
  std::printf("  format %d (%s), %dx%d, usage 0x%x\n", format.number, format.name, kWidth, kHeight,
              kUsage);
  // Prefixes each failure with its format, as in "format RGB_565: lock", since the same steps run
  // for several formats.
  const std::string step = std::string("format ") + format.name + ": ";
  buffer_handle_t handle = nullptr;
  int stride = 0;
  // There is no handle to release yet, so this failure can return directly.
  if (int status = gpu->alloc(gpu, kWidth, kHeight, format.number, kUsage, &handle, &stride))
    return failed((step + "alloc").c_str(), status);
  std::printf("    alloc: stride %d\n", stride);
  print_handle(handle);
  void* pixels = nullptr;
  // Locks the whole 64x32 buffer from its top-left corner. From here `status` carries the outcome
  // of lock, or of unlock when lock succeeded, down to the final return.
  int status = m->lock(m, handle, kUsage, 0, 0, kWidth, kHeight, &pixels);
  if (status == 0) {
    // Four bytes are enough to have the processor write through the mapping, and they fit in the
    // first row in every format listed: one pixel at 4 bytes each, two in RGB_565.
    std::memset(pixels, 0x5A, 4);
    std::printf("    lock: pixels at %p\n", pixels);
    status = m->unlock(m, handle);
    if (status != 0) failed((step + "unlock").c_str(), status);
    else std::printf("    unlock: uploaded\n");
  } else {
    failed((step + "lock").c_str(), status);
  }
  const int freed = gpu->free(gpu, handle);
  if (freed != 0) return failed((step + "free").c_str(), freed);
  std::printf("    free: done\n");
  // Reached only when free succeeded, so the result depends on the lock or unlock before it.
  return status != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Help and version are looked for across the whole line before parsing, so they win even beside
  // an unknown option. They also win when they stand where an option's value would be.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("zel-inspect %s\n", zel::kVersion);
      return 0;
    }
  }
  Options options;
  std::string error;
  // A bad command line exits with 2, which a script can tell from the 1 of a failed step, and its
  // message goes to stderr while step failures are printed with the report on stdout.
  if (!parse(argc, argv, options, error)) {
    std::fprintf(stderr, "zel-inspect: %s\n", error.c_str());
    usage(stderr);
    return 2;
  }
  // libzel reads it when the module first reaches the host.
  if (options.host != nullptr) setenv(zel::wire::kSocketSetting, options.host, 1);
  // One call attempts the module and both devices; the null checks below find out how far it got,
  // in the order module, allocator, framebuffer.
  const zel::GrallocSession session =
      zel::GrallocSession::open(options.file, zel::GrallocSession::Devices::kAllocatorAndFramebuffer,
                                options.id);
  // Each record is printed once its step has passed; a failed fb0 still
  // leaves the allocator to walk the buffers with.
  if (session.module() == nullptr) return failed(session.failed_step(), session.status());
  print_module(session.module());
  // Without an allocator no buffer can be made, so this ends the run, whereas a missing
  // framebuffer only marks it as failed.
  if (session.allocator() == nullptr) return failed(session.failed_step(), session.status());
  print_allocator(session.allocator());
  int result = 0;
  if (session.framebuffer() == nullptr) result = failed(session.failed_step(), session.status());
  else print_framebuffer(session.framebuffer());

  std::printf("buffers\n");
  // Every format is tried even after one fails. Results are 0 or 1 and are combined with OR, so a
  // single failure keeps the exit status at 1 whatever the later formats return.
  for (const Format& format : kFormats)
    result |= exercise_format(session.module(), session.allocator(), format);
  std::printf(result == 0 ? "all steps passed\n" : "some steps failed\n");
  return result;
}
