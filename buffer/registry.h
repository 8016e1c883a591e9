// The module's use of the process's buffer registry (gZelBufferMap) and of its
// own records (own_records.h), changed together under one lock of the
// module's. The lock is held for a few dozen instructions by alloc and free
// only; lock and unlock read the own records without it. fork() takes the
// lock first, so a child never starts with it held or with the registry half
// changed.
#ifndef ZEL_BUFFER_REGISTRY_H
#define ZEL_BUFFER_REGISTRY_H

#include "client_buffer.h"

// Enters the handle in the registry with the value 0 (an existing entry stays
// as it is) and among this process's own records. False when memory ran out;
// then neither has changed.
[[nodiscard]] bool registry_add(const ZelClientBuffer* buffer) noexcept;
// Removes the handle from the own records and its entry from the registry;
// false when the registry had no entry for it.
bool registry_remove(const ZelClientBuffer* buffer) noexcept;
// Whether this process's alloc made the record and its free has not taken it
// back; no lock.
bool is_own_record(const ZelClientBuffer* buffer) noexcept;

#endif
