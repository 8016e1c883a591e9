// Starting and stopping the demo's processes.
#ifndef TOOLS_ZEL_DEMO_PROCESSES_H
#define TOOLS_ZEL_DEMO_PROCESSES_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace demo {

// Runs `program` with `arguments` in a new process; -1 when it cannot start.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments);

// Waits up to `seconds` for `pid` to end, then kills it. Returns its exit
// status, or 128 + signal.
int wait_or_kill(pid_t pid, double seconds);

// The directory the running program was started from.
std::string program_directory();

}  // namespace demo

#endif
