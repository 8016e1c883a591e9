// The records this process's alloc handed out and its free has not taken back
// yet: a set of record addresses that any thread may read without a lock, so
// that telling this process's own buffers from copies costs lock and unlock
// no shared lock. Changes come only from alloc and free, which serialise them
// under the registry's lock (registry.h).
//
// The set is never destroyed, so it answers calls made while the process
// exits; it is plain memory, so a forked child starts with the parent's set,
// which matches the records the child inherited.
#ifndef ZEL_BUFFER_OWN_RECORDS_H
#define ZEL_BUFFER_OWN_RECORDS_H

#include <cstdint>

namespace own_records {

// Adds `address` (never 0). False when memory for the set ran out; the set is
// then as it was. The caller holds the registry's lock.
[[nodiscard]] bool add(std::uint32_t address) noexcept;
// Removes `address` if it is there. The caller holds the registry's lock.
void remove(std::uint32_t address) noexcept;
// Whether `address` is in the set; any thread, no lock.
bool contains(std::uint32_t address) noexcept;

}  // namespace own_records

#endif
