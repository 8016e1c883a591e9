// zel-demo run against a host of a test's own (`--host`), for the tests that
// watch the host while the demo's guests work: the demo's processes, its
// guests' log, and small readers of /proc.
#ifndef ZEL_TESTS_RELIABILITY_DEMO_RUN_H
#define ZEL_TESTS_RELIABILITY_DEMO_RUN_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace zel::test {

inline double now_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + now.tv_nsec / 1e9;
}

inline std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The live processes whose parent is `parent`, with their command lines.
inline std::map<pid_t, std::string> children_of(pid_t parent) {
  std::map<pid_t, std::string> children;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2 || ppid != parent ||
        state == 'Z')
      continue;
    std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    children[pid] = command;
  }
  if (proc != nullptr) closedir(proc);
  return children;
}

// A client's window on the demo's screen.
struct DemoWindow {
  int x, y, w, h;
};

// Whether `window` differs between two frames of RGBA rows `width` wide.
inline bool window_differs(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                           const DemoWindow& window, int width) {
  const size_t end = (size_t(window.y + window.h - 1) * width + window.x + window.w) * 4;
  if (a.size() != b.size() || a.size() < end) return false;
  for (int y = window.y; y < window.y + window.h; ++y) {
    const size_t row = (size_t(y) * width + window.x) * 4;
    if (std::memcmp(&a[row], &b[row], size_t(window.w) * 4) != 0) return true;
  }
  return false;
}

// zel-demo with three clients and no window on the host at `socket`, composing
// as `composition` says ("host" or "guest"), its output in `directory`/demo.out
// and its guests' log lines in
// `directory`/guests.log. Ended by SIGINT (a person's Ctrl-C) in finish(),
// after which it exits with 128 + SIGINT once its guests have.
class DemoRun {
 public:
  DemoRun(const std::string& socket, const std::string& directory, int width, int height,
          const char* composition = "guest")
      : output_(directory + "/demo.out"), guest_log_(directory + "/guests.log") {
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      setenv("ZEL_LOG_FILE", guest_log_.c_str(), 1);
      const std::string size = std::to_string(width) + "x" + std::to_string(height);
      execl(ZEL_DEMO_PATH, ZEL_DEMO_PATH, "--host", socket.c_str(), "--no-window", "--clients", "3",
            "--size", size.c_str(), "--seconds", "120", "--composition", composition, nullptr);
      _exit(127);
    }
  }
  ~DemoRun() {
    if (pid_ > 0) finish();
  }

  // The demo's exit status after SIGINT, or 128 + the signal that ended it.
  int finish() {
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Its compositor and clients (not the helpers it starts beside them).
  std::map<pid_t, std::string> guests() const {
    std::map<pid_t, std::string> roles;
    for (const auto& [pid, command] : children_of(pid_))
      if (command.find("--role ") != std::string::npos) roles.emplace(pid, command);
    return roles;
  }
  pid_t compositor() const {
    for (const auto& [pid, command] : guests())
      if (command.find("--role compositor") != std::string::npos) return pid;
    return -1;
  }
  std::string output() const { return read_file(output_); }
  // The clients' windows, as the compositor placed them (and said so).
  std::vector<DemoWindow> windows() const {
    std::vector<DemoWindow> found;
    static const std::regex line("client \\d+: \\S+ window at (\\d+),(\\d+) size (\\d+)x(\\d+)");
    const std::string text = output();
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
      found.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])});
    return found;
  }
  std::string guest_log() const { return read_file(guest_log_); }

 private:
  std::string output_, guest_log_;
  pid_t pid_ = -1;
};

}  // namespace zel::test

#endif
