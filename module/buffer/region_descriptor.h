// What the module asks of a region's descriptor beyond mapping it.
#ifndef ZEL_BUFFER_REGION_DESCRIPTOR_H
#define ZEL_BUFFER_REGION_DESCRIPTOR_H

#include <cstdint>
#include <optional>

// The bytes the region behind `fd` really holds, or nothing with errno set.
// A handle's `size` is only what its sender says.
std::optional<std::uint64_t> region_file_bytes(int fd) noexcept;

// Marks `fd` close-on-exec, errno kept: a region's descriptor must not reach
// programs that the process runs, whatever library made or passed it.
void close_on_exec(int fd) noexcept;

// `fd`, or, when it is 0, a descriptor of the same file above 0 (close-on-exec)
// with 0 closed: the handle's header carries only descriptors above 0, and a
// region on 0 would reach other processes as a plain number. -1 with errno
// set when no other descriptor can be had; `fd` is then closed.
int descriptor_above_zero(int fd) noexcept;

#endif
