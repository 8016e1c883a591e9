// The platform's native handle: a header followed by numFds descriptors and
// numInts integers. Passed between processes with its descriptors duplicated
// and its integers copied (handle_passing.h).
#ifndef PLATFORM_NATIVE_HANDLE_H
#define PLATFORM_NATIVE_HANDLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct native_handle {
  int32_t version;  // sizeof(native_handle_t), the header's size
  int32_t numFds;
  int32_t numInts;
  int32_t data[0];  // numFds descriptors, then numInts integers
} native_handle_t;

typedef const native_handle_t* buffer_handle_t;

// The biggest handle the platform creates or accepts.
#define NATIVE_HANDLE_MAX_FDS 1024
#define NATIVE_HANDLE_MAX_INTS 1024

// A zero-filled handle with room for the given counts, or null. The caller
// releases it with native_handle_delete.
native_handle_t* native_handle_create(int numFds, int numInts);
// Closes the handle's descriptors (not the record). Returns 0.
int native_handle_close(const native_handle_t* handle);
// Releases a record from native_handle_create; null is accepted.
int native_handle_delete(native_handle_t* handle);

#ifdef __cplusplus
}
static_assert(sizeof(native_handle_t) == 12, "native handle header is three words");
#endif

#endif
