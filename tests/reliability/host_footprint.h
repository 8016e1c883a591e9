// What a running zel-host holds, read from /proc/<pid>: memory, descriptors
// and the mappings of host-buffer memory files, so that a test can tell
// whether guests that came and went left anything behind.
#ifndef ZEL_TESTS_HOST_FOOTPRINT_H
#define ZEL_TESTS_HOST_FOOTPRINT_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace zel::test {

struct HostFootprint {
  long resident_kb = -1;        // VmRSS
  long shared_memory_kb = -1;   // RssShmem: the pixels of mapped host buffers
  int descriptors = -1;
  int buffer_mappings = -1;     // mappings of "zel-host-buffer" memory files
};

HostFootprint footprint_of(pid_t pid);

// What each open descriptor of `pid` names ("socket:[...]", "/memfd:...",
// a path), as /proc/<pid>/fd shows it.
std::vector<std::string> descriptor_targets(pid_t pid);

// Whether this process can read what /proc shows of `pid`. zel-host makes
// itself non-dumpable, which leaves its descriptors and mappings to root.
bool can_inspect(pid_t pid);

}  // namespace zel::test

// For tests that read the host's descriptors or mappings: as another user
// than root they cannot, and say so instead of failing.
#define ZEL_SKIP_UNLESS_INSPECTABLE(pid) \
  if (!::zel::test::can_inspect(pid))    \
  GTEST_SKIP() << "reading the host's /proc needs root: the host is not dumpable"

#endif
