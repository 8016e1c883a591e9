#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cutils/native_handle.h"

namespace {

bool is_handle(const native_handle_t* handle) {
  return handle->version == static_cast<int>(sizeof(native_handle_t));
}

}  // namespace

// Not cleared, as on a device: nobody may rely on fresh data words reading 0.
extern "C" native_handle_t* native_handle_create(int numFds, int numInts) {
  if (numFds < 0 || numInts < 0 || numFds > NATIVE_HANDLE_MAX_FDS ||
      numInts > NATIVE_HANDLE_MAX_INTS) {
    errno = EINVAL;
    return nullptr;
  }
  const size_t bytes = sizeof(native_handle_t) + sizeof(int) * (numFds + numInts);
  auto* handle = static_cast<native_handle_t*>(std::malloc(bytes));
  if (handle == nullptr) return nullptr;
  handle->version = sizeof(native_handle_t);
  handle->numFds = numFds;
  handle->numInts = numInts;
  return handle;
}

extern "C" int native_handle_close(const native_handle_t* handle) {
  if (handle == nullptr) return 0;
  if (!is_handle(handle)) return -EINVAL;
  const int saved = errno;
  for (int i = 0; i < handle->numFds; ++i) close(handle->data[i]);
  errno = saved;
  return 0;
}

extern "C" int native_handle_delete(native_handle_t* handle) {
  if (handle == nullptr) return 0;
  if (!is_handle(handle)) return -EINVAL;
  std::free(handle);
  return 0;
}
