// Stand-in for the platform's native handle (libcutils): a header followed by
// numFds descriptors and numInts integers. Passed between processes with its
// descriptors duplicated and its integers copied (platform/handle_passing.h).
#ifndef NATIVE_HANDLE_H_
#define NATIVE_HANDLE_H_

#ifdef __cplusplus
extern "C" {
#endif

#define NATIVE_HANDLE_MAX_FDS 1024
#define NATIVE_HANDLE_MAX_INTS 1024

typedef struct native_handle {
  int version;  // sizeof(native_handle_t), the header's size
  int numFds;
  int numInts;
  int data[0];  // numFds descriptors, then numInts integers
} native_handle_t;

typedef const native_handle_t* buffer_handle_t;

// A handle with room for the given counts, its header set and its data words
// not cleared, or null with errno EINVAL for a count below 0 or above its
// maximum. The caller releases it with native_handle_delete.
native_handle_t* native_handle_create(int numFds, int numInts);
// Closes the handle's descriptors, not the record, leaving errno as it was.
// Returns 0 (also for null), or -EINVAL without closing anything when the
// record's version is not the header's size.
int native_handle_close(const native_handle_t* h);
// Releases a record from native_handle_create. Returns 0 (also for null), or
// -EINVAL without releasing it when its version is not the header's size.
int native_handle_delete(native_handle_t* h);

#ifdef __cplusplus
}
static_assert(sizeof(native_handle_t) == 12, "native handle header is three words");
#endif

#endif
