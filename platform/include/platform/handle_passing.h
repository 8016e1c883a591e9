// Passing native handles between processes over a Unix-domain socket: the
// descriptors travel as SCM_RIGHTS (so the receiver gets its own duplicates),
// the integers are copied as they are.
#ifndef PLATFORM_HANDLE_PASSING_H
#define PLATFORM_HANDLE_PASSING_H

#include <cutils/native_handle.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sends one handle; returns 0 or a negative errno value. Works on stream and
// sequenced-packet sockets. The caller keeps its handle and descriptors.
int native_handle_send(int socket, const native_handle_t* handle);

// Receives one handle into *handle (a record from native_handle_create, with
// close-on-exec descriptors that the receiver owns). Returns 0, -EPIPE when
// the peer closed the socket, -EBADMSG for a malformed message (everything
// received is closed), or another negative errno value.
int native_handle_receive(int socket, native_handle_t** handle);

#ifdef __cplusplus
}
#endif

#endif
