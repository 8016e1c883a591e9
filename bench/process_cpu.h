// The CPU time another process (a host) has used, for benchmarks that show
// what the host spends beside what the guest measures.
#ifndef BENCH_PROCESS_CPU_H
#define BENCH_PROCESS_CPU_H

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace bench {

// CPU time of every thread of `pid` so far, in nanoseconds (each thread's
// schedstat, exact where the clock ticks of /proc/<pid>/stat are not).
inline double cpu_ns(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream schedstat(dir + "/" + entry->d_name + "/schedstat");
    double on_cpu = 0;
    if (schedstat >> on_cpu) total += on_cpu;
  }
  closedir(tasks);
  return total;
}

}  // namespace bench

#endif
