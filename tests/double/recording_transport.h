// A recording stand-in for libzel.so (same soname), for tests that must see
// every call the module makes outside itself and make those calls fail. The
// buffer registry is the real one.
#ifndef TESTS_DOUBLE_RECORDING_TRANSPORT_H
#define TESTS_DOUBLE_RECORDING_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace recording {

struct LogLine {
  int level;
  std::string tag;
  std::string text;
};

// One ctl* call. `args` holds the 32-bit arguments after the id, in order.
struct HostCall {
  std::string name;
  std::uint64_t id = 0;
  std::vector<std::int64_t> args;
  const void* pixels = nullptr;       // ctlUpdateBuffer's pointer as passed
  std::vector<std::uint8_t> bytes;    // and the bytes it pointed to
};

struct Transport {
  // What happened, in order.
  std::vector<LogLine> lines;
  std::vector<HostCall> calls;             // only while keep_calls is set
  std::map<std::string, std::size_t> call_counts;  // always
  std::vector<std::uint32_t> malloc_sizes;
  std::map<void*, std::uint32_t> live_blocks;
  int foreign_frees = 0;  // tq_free of blocks tq_malloc did not hand out
  int tracing_init_calls = 0;

  // What the next calls do.
  bool trace = false;              // the decision ZelUtilsTracingInit publishes
  bool keep_calls = true;          // off for long runs: count calls only
  int mallocs_before_failure = -1;  // successful tq_malloc calls left; -1: never fail
  bool fail_create = false;         // ctlCreateBuffer returns 0
  std::int32_t register_result = 0;
  std::int32_t gl_transport = 0;
  std::uint64_t next_id = 0x100000001ull;  // the high word is always exercised

  std::vector<HostCall> calls_named(const std::string& name) const;
  std::vector<LogLine> lines_at(int level) const;
};

// The process's recorder and its lock; every recorded call takes the lock.
Transport& transport();
std::mutex& transport_mutex();

// Forgets what was recorded, restores the defaults and clears the tracing
// flags so that the next trace point runs the set-up again.
void reset();

}  // namespace recording

#endif
