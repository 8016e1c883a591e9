// What a process holds right now, read from /proc/self: open descriptors and
// mappings, so tests can tell what an operation created or released.
#ifndef TESTS_SUPPORT_PROCESS_RESOURCES_H
#define TESTS_SUPPORT_PROCESS_RESOURCES_H

#include <cstdint>
#include <string>

namespace testing_support {

int open_descriptor_count();
// Mappings whose file name contains `name`, e.g. "gralloc-buffer".
int mapping_count(const std::string& name);
// Whether `address` lies in some mapping of this process.
bool address_is_mapped(const void* address);
// Whether descriptor `fd` is open in this process.
bool descriptor_is_open(int fd);

}  // namespace testing_support

#endif
