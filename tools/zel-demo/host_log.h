// The log of the demo's own host, read through a pipe. It is held back
// while the host starts, so that a host that cannot start is reported in
// one line of the demo's own; from then on it passes through to stderr as
// it comes.
#ifndef TOOLS_ZEL_DEMO_HOST_LOG_H
#define TOOLS_ZEL_DEMO_HOST_LOG_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace demo {

class HostLog {
 public:
  HostLog() = default;
  ~HostLog();
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

  // A new pipe; its write end is for the host's stderr. False when no pipe.
  bool open();
  int host_end() const { return write_end_; }
  // After the host has been started with host_end().
  void close_host_end();

  // True once the host says it listens; false when its log ends first or
  // nothing comes for `seconds`.
  bool wait_until_listening(double seconds);
  // What the host said before it ended: the option it refused (exit status
  // 2) or its last line, without its program name.
  std::string reason(int exit_status) const;
  // Writes what was held back and passes the rest through on a thread.
  void pass_through();
  // Waits for the host's last line (after it has ended).
  void finish();
  // The frames its last status line counted; -1 before any (after finish()).
  long frames_presented() const { return frames_presented_; }
  // Whether the host said it stops because its window was closed.
  bool window_closed() const { return window_closed_.load(); }
  // Whether it said it stops because the last guest has left (after finish()).
  bool left_idle() const { return left_idle_; }

 private:
  int read_end_ = -1, write_end_ = -1;
  std::string partial_;
  std::vector<std::string> held_;
  std::thread relay_;
  long frames_presented_ = -1;  // the relay's until finish()
  std::atomic<bool> window_closed_{false};
  bool left_idle_ = false;  // the relay's until finish()
};

}  // namespace demo

#endif
