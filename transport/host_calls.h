// What the module asks of the host renderer, through the transport library
// libzel.so: the one declaration of these calls, which the library, its
// stand-ins in tests and benchmarks, and the module include. Every call may
// come from any thread of any guest process, with no lock held by the caller.
//
// A host buffer id is an unsigned 64-bit value passed by value; on i386 it
// travels as two 32-bit stack words, low word first. 0 is never a valid id.
#ifndef ZEL_TRANSPORT_HOST_CALLS_H
#define ZEL_TRANSPORT_HOST_CALLS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Creates a host buffer; returns its id, or 0 when it cannot be created.
uint64_t ctlCreateBuffer(int32_t width, int32_t height, uint32_t glFormat, uint32_t glType);
// Destroys a host buffer. The result carries no meaning for the module.
int32_t ctlDestroyBuffer(uint64_t id);
// Announces that the calling process uses the host buffer.
int32_t ctlRegisterBuffer(uint64_t id);
// Announces that the calling process no longer uses the host buffer.
int32_t ctlUnregisterBuffer(uint64_t id);
// Uploads a rectangle: height rows of width * bytes-per-pixel(glFormat, glType)
// bytes, packed, top row first. The library is done with `pixels` when the
// call returns.
int32_t ctlUpdateBuffer(uint64_t id, int32_t left, int32_t top, int32_t width, int32_t height,
                        uint32_t glFormat, uint32_t glType, const void* pixels);
// Asks the host to present a frame; the host decides what it shows.
int32_t ctlPostFramebuffer(void);
// Non-zero when the host renders through GL directly.
int32_t ZelGetGlTransport(void);

#ifdef __cplusplus
}
#endif

#endif
