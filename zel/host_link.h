// The guest's side of the host protocol: one connection per process to the
// host renderer, opened on first use (and afresh in a child after fork),
// shared by every thread. Each thread's calls reach the host in the order it
// made them; calls of different threads at once, in the order the socket took
// them. No lock is held while pixels are copied or a message is sent, so
// threads uploading into different buffers do not wait for one another.
// Create, register and the GL-transport
// query wait for the host's answer, at most the timeout (setting
// ZEL_HOST_TIMEOUT_MS, default 2000); the others, update and post among
// them, return once sent. When the host cannot be reached or goes
// away, calls fail at once with a negative status, the outage is logged once,
// and the next call tries to connect again.
//
// The pixels of each buffer live in a memory file of the host; the link maps
// it once, on the first update, and keeps the mapping until the buffer is
// destroyed or unregistered here, the link is lost, or the cache is full.
#ifndef ZEL_LIB_HOST_LINK_H
#define ZEL_LIB_HOST_LINK_H

#include <cstdint>
#include <optional>

namespace zel {

// Statuses are 0 or negative errno values.
uint64_t host_create_buffer(int32_t width, int32_t height, uint32_t gl_format, uint32_t gl_type);
int32_t host_destroy_buffer(uint64_t id);
int32_t host_register_buffer(uint64_t id);
int32_t host_unregister_buffer(uint64_t id);
int32_t host_update_buffer(uint64_t id, int32_t left, int32_t top, int32_t width, int32_t height,
                           uint32_t gl_format, uint32_t gl_type, const void* pixels);
int32_t host_post_frame();
// The host's answer, or nothing when no host answers.
std::optional<int32_t> host_gl_transport();

}  // namespace zel

#endif
