// What this process knows of its buffers and copies: the process's buffer
// registry (gZelBufferMap) with the records its alloc made, and the copies
// it registered. Changed under one lock of the module's, held for a few
// dozen instructions by alloc, free, register and unregister; read by lock
// and unlock without it. fork() takes the lock first, so a child never
// starts with it held or with a set half changed.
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

// A copy that register mapped here, until unregister or free: its `pid` and
// `base` are this process's because the module wrote them, not because the
// record says so. False when memory ran out.
[[nodiscard]] bool note_registered_copy(const ZelClientBuffer* buffer) noexcept;
void forget_registered_copy(const ZelClientBuffer* buffer) noexcept;
// No lock.
bool is_registered_copy(const ZelClientBuffer* buffer) noexcept;

#endif
