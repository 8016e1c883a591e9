#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/native_handle.h"

extern "C" native_handle_t* native_handle_create(int numFds, int numInts) {
  if (numFds < 0 || numInts < 0 || numFds > NATIVE_HANDLE_MAX_FDS ||
      numInts > NATIVE_HANDLE_MAX_INTS) {
    errno = EINVAL;
    return nullptr;
  }
  size_t bytes = sizeof(native_handle_t) + sizeof(int32_t) * (numFds + numInts);
  auto* handle = static_cast<native_handle_t*>(std::calloc(1, bytes));
  if (handle == nullptr) return nullptr;
  handle->version = sizeof(native_handle_t);
  handle->numFds = numFds;
  handle->numInts = numInts;
  return handle;
}

extern "C" int native_handle_close(const native_handle_t* handle) {
  if (handle == nullptr) return -EINVAL;
  for (int i = 0; i < handle->numFds; ++i) close(handle->data[i]);
  return 0;
}

extern "C" int native_handle_delete(native_handle_t* handle) {
  std::free(handle);
  return 0;
}
