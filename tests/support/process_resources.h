// What a process holds right now, read from /proc/self: open descriptors and
// mappings, so tests can tell what an operation created or released.
#ifndef TESTS_SUPPORT_PROCESS_RESOURCES_H
#define TESTS_SUPPORT_PROCESS_RESOURCES_H

#include <cstdint>
#include <optional>
#include <set>
#include <tuple>

namespace testing_support {

// A file as the kernel knows it, whatever its name: a region may be a memory
// file named after it, a driver region, or an unlinked temporary file.
struct FileIdentity {
  unsigned major = 0, minor = 0;
  unsigned long long inode = 0;
  bool operator<(const FileIdentity& o) const {
    return std::tie(major, minor, inode) < std::tie(o.major, o.minor, o.inode);
  }
};
// The file behind `fd`, or nothing when it is not open.
std::optional<FileIdentity> file_identity(int fd);

int open_descriptor_count();
// Mappings of any of `files`, found by device and inode.
int mapping_count(const std::set<FileIdentity>& files);
// Whether `address` lies in some mapping of this process.
bool address_is_mapped(const void* address);
// Whether descriptor `fd` is open in this process.
bool descriptor_is_open(int fd);
// Whether a program this process runs (from a forked child) finds `fd` open.
bool reaches_executed_program(int fd);

}  // namespace testing_support

#endif
