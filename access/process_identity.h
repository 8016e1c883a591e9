// Which copy of a handle may be touched through `base` in this process.
#ifndef ZEL_ACCESS_PROCESS_IDENTITY_H
#define ZEL_ACCESS_PROCESS_IDENTITY_H

#include <cstdint>

#include "client_buffer.h"

// This process's id without a system call: cached on first use and refreshed
// in every child forked afterwards.
std::int32_t current_process_id();

// Whether `base` names a mapping of this process: the handle was registered
// here, or it is the record this process allocated (which the registry of
// this process holds; a copy received from elsewhere is never in it, even
// when it lands at the address the record has in its allocator).
bool mapped_in_this_process(const ZelClientBuffer& buffer);

#endif
