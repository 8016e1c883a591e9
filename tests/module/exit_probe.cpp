// A program that uses the module after main returns, as apps and test
// frameworks do: an atexit handler registered before the module (and with it
// its transport library) is loaded, and a static object's destructor. Both
// run after the library's own destructors. Prints one line per call it made
// at exit and exits 0; a crash or a wrong status is the fault.
//
// Usage: exit_probe <transport library>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gralloc_session.h"

namespace {

zel::GrallocSession* session = nullptr;  // never closed: the devices must outlive main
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
  if (registered_copy == nullptr) return;  // main gave up before the calls were set up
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
  if (argc != 2) return 2;
  std::atexit(at_exit);
  // The stand-in transport first, so that the module binds to it.
  if (dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL) == nullptr) return 2;
  session = new zel::GrallocSession(
      zel::GrallocSession::open(ZEL_MODULE_FILE, zel::GrallocSession::Devices::kAllocator));
  if (!session->ok()) return 2;
  module = session->module();
  allocator = session->allocator();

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
