// Starting and stopping the demo's processes.
#ifndef TOOLS_ZEL_DEMO_PROCESSES_H
#define TOOLS_ZEL_DEMO_PROCESSES_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace demo {

// The process group a process of the demo runs in: the demo's own (a
// terminal's Ctrl-C reaches it) or one of its own (the demo alone decides
// when it stops: its host, which must outlast its guests).
enum class Group { kDemos, kOwn };

// Runs `program` with `arguments` in a new process, with `error_output` as
// its stderr when given; -1 when it cannot start. The process is sent
// SIGTERM when this one ends, however it ends, so that nothing the demo
// started outlives it.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            int error_output = -1, Group group = Group::kDemos);

// Waits up to `seconds` for `pid` to end. Returns its exit status, or 128 +
// signal; nothing while it runs on.
std::optional<int> wait_up_to(pid_t pid, double seconds);
// The same, and then kills it.
int wait_or_kill(pid_t pid, double seconds);

// "exit status N" or "killed by SIGNAME", from a wait status.
std::string describe_end(int wait_status);

// Starts a process that removes `directory` and the sockets in it once this
// process has ended, even by SIGKILL. False when it cannot be started.
bool remove_when_gone(const std::string& directory, const std::vector<std::string>& sockets);

// Whether a host listens on the Unix socket at `path`.
bool accepts_guests(const std::string& path);

// A file as it was before the run, to tell whether the run wrote it.
struct FileMark {
  bool existed = false;
  dev_t device = 0;
  ino_t inode = 0;
  long long modified_ns = 0;
};
FileMark mark(const std::string& path);
// True when `path` is there and was written (or replaced) since `before`.
bool written_since(const std::string& path, const FileMark& before);

// The directory the running program was started from.
std::string program_directory();

}  // namespace demo

#endif
