// A program that uses the module after main returns, as apps and test
// frameworks do: an atexit handler registered before the module (and with it
// its transport library) is loaded, and a static object's destructor. Both
// run after the library's own destructors. Prints one line per call it made
// at exit and exits 0; a crash or a wrong status is the fault.
//
// Usage: exit_probe <transport library> <module directory>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/gralloc_records.h"
#include "platform/hardware_module.h"

namespace {

const gralloc_module_t* module = nullptr;
alloc_device_t* allocator = nullptr;
buffer_handle_t freed_at_exit = nullptr;
buffer_handle_t freed_by_destructor = nullptr;
buffer_handle_t registered_copy = nullptr;
alignas(native_handle_t) unsigned char copy_bytes[88];  // header and 19 data words

// Unbuffered: stdio may be gone by then.
void say(const char* what, int status) {
  char line[96];
  const int length = std::snprintf(line, sizeof line, "%s %d\n", what, status);
  if (write(STDOUT_FILENO, line, length) != length) _exit(3);
}

void at_exit() {
  say("unregister", module->unregisterBuffer(module, registered_copy));
  say("free", allocator->free(allocator, freed_at_exit));
}

struct ReleasedLast {
  ~ReleasedLast() {
    if (freed_by_destructor != nullptr)
      say("destructor free", allocator->free(allocator, freed_by_destructor));
  }
} released_last;

buffer_handle_t allocate() {
  buffer_handle_t handle = nullptr;
  int stride = 0;
  if (allocator->alloc(allocator, 16, 16, 1, 0x33, &handle, &stride) != 0) std::exit(2);
  return handle;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::atexit(at_exit);
  // The stand-in transport first, so that the module binds to it.
  if (dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL) == nullptr) return 2;
  setenv("ZEL_HW_MODULE_PATH", argv[2], 1);
  const hw_module_t* common = nullptr;
  if (hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &common) != 0) return 2;
  module = reinterpret_cast<const gralloc_module_t*>(common);
  hw_device_t* device = nullptr;
  if (common->methods->open(common, GRALLOC_HARDWARE_GPU0, &device) != 0) return 2;
  allocator = reinterpret_cast<alloc_device_t*>(device);

  freed_at_exit = allocate();
  freed_by_destructor = allocate();
  // A copy as another process would hold it, registered here.
  std::memcpy(copy_bytes, freed_at_exit, sizeof copy_bytes);
  int fd = 0;  // data[0], the region's descriptor
  std::memcpy(&fd, copy_bytes + sizeof(native_handle_t), sizeof fd);
  fd = dup(fd);
  std::memcpy(copy_bytes + sizeof(native_handle_t), &fd, sizeof fd);
  registered_copy = reinterpret_cast<native_handle_t*>(copy_bytes);
  if (module->registerBuffer(module, registered_copy) != 0) return 2;
  return 0;
}
