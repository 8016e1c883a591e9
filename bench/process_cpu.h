// The CPU time another process (a host) has used, for benchmarks that show
// what the host spends beside what the guest measures.
#ifndef BENCH_PROCESS_CPU_H
#define BENCH_PROCESS_CPU_H

#include <sys/types.h>
#include <time.h>

namespace bench {

// CPU time of `pid` so far, in nanoseconds: its process clock, which counts
// the threads that have ended as well as the running ones (a server with a
// thread per guest loses threads as its guests go, before a second reading).
inline double cpu_ns(pid_t pid) {
  clockid_t clock;
  timespec used{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) return 0;
  return double(used.tv_sec) * 1e9 + double(used.tv_nsec);
}

}  // namespace bench

#endif
