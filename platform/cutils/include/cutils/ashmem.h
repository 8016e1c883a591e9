// Stand-in for the platform's shared-memory regions (libcutils).
#ifndef _CUTILS_ASHMEM_H
#define _CUTILS_ASHMEM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// A descriptor (close-on-exec, as a device's) of a new zero-filled region of
// `size` bytes named `name`, or -1 with errno set. The caller closes it. The
// region's size cannot be changed afterwards, by any process.
int ashmem_create_region(const char* name, size_t size);

#ifdef __cplusplus
}
#endif

#endif
