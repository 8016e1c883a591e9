// Failures that real parts cannot be made to produce on demand: a region
// creation or a mapping that fails with a chosen errno, including 0. The test
// executable interposes ashmem_create_region and mmap; unarmed, both forward.
#ifndef TESTS_MODULE_INJECTION_H
#define TESTS_MODULE_INJECTION_H

#include <cstddef>

namespace injection {

// The next ashmem_create_region call fails with errno `error`.
void fail_next_region(int error);
// The next mmap of exactly `length` bytes fails with errno `error`.
void fail_next_mapping(std::size_t length, int error);
// The name given to the latest call that reached the real ashmem_create_region.
const char* last_region_name();

}  // namespace injection

#endif
