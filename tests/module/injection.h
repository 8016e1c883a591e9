// Failures that real parts cannot be made to produce on demand: a region
// creation or a mapping that fails with a chosen errno, including 0, and the
// module's own C++ running out of memory. The test executable interposes
// ashmem_create_region, mmap and the operator new the module's heap draws on;
// unarmed, all three forward.
// The regions made on the way are noted, so that tests find their mappings.
#ifndef TESTS_MODULE_INJECTION_H
#define TESTS_MODULE_INJECTION_H

#include <cstddef>
#include <set>

#include "process_resources.h"

namespace injection {

// The next ashmem_create_region call fails with errno `error`.
void fail_next_region(int error);
// The next ashmem_create_region makes a region `bytes` smaller than asked.
void shrink_next_region(std::size_t bytes);
// The next mmap of exactly `length` bytes fails with errno `error`.
void fail_next_mapping(std::size_t length, int error);
// Of the allocations the module file makes from now on, the one after
// `allocations_first` more finds no memory; -1 disarms and keeps what
// module_allocation_failed() says.
void fail_module_allocation(int allocations_first);
// Whether the armed failure has happened.
bool module_allocation_failed();
// The name given to the latest call that reached the real ashmem_create_region.
const char* last_region_name();
// The file of every region ashmem_create_region has made in this process (and,
// in a forked child, in its parent before the fork).
std::set<testing_support::FileIdentity> regions_made();

}  // namespace injection

#endif
