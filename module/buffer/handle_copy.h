// Which copy of a buffer a handle is, in the calling process: the one answer
// that lock, unlock, register, unregister and free act on.
#ifndef ZEL_BUFFER_HANDLE_COPY_H
#define ZEL_BUFFER_HANDLE_COPY_H

#include <cstdint>

#include "client_buffer.h"

enum class HandleCopy {
  // This process's alloc made the record: it came from tq_malloc, `base` is
  // alloc's mapping until free. Registered here too while `pid` is this
  // process's id.
  kAllocation,
  // A copy that register mapped here (the module keeps note of it; `pid`
  // is only its sign): `base`, when not null, is this process's mapping.
  kRegistered,
  // A copy made for another process and not registered here: `base` is
  // another process's address, and the record is the platform's.
  kUnregistered,
  // A record that names itself as its allocation but that this process's
  // alloc did not make (a copy that landed where its allocator's record
  // lies, in a process forked from the same parent): treated as kUnregistered.
  kUnknown,
};

HandleCopy copy_of(const ZelClientBuffer& buffer) noexcept;

// Whether `base` may be used in this process: alloc's mapping or register's.
inline bool maps_here(HandleCopy copy) {
  return copy == HandleCopy::kAllocation || copy == HandleCopy::kRegistered;
}

// This process's id without a system call: cached when the module is loaded and
// refreshed in every child forked afterwards.
std::int32_t current_process_id() noexcept;

#endif
