// A zel-host process of a test's own: its socket, log and files live in a
// private temporary directory that goes away with the object.
#ifndef ZEL_TESTS_HOST_PROCESS_H
#define ZEL_TESTS_HOST_PROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zel::test {

class HostProcess {
 public:
  // `options` are passed to zel-host after --socket; "{dir}" in an option
  // stands for the private directory.
  explicit HostProcess(std::vector<std::string> options = {});
  // Another server speaking the protocol (a benchmark's baseline), ready
  // once its log holds `ready_text`.
  HostProcess(std::string program, std::vector<std::string> options, std::string ready_text);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Starts the host and waits (at most a few seconds) until it accepts
  // guests. Returns false when it does not come up.
  bool start();
  // SIGTERM, then waits for the exit; returns the exit status, or -1.
  int stop();
  void signal(int number) const;

  // What the next start runs: another binary of the host (an upgrade), with
  // other options.
  void set_program(std::string path) { program_ = std::move(path); }
  void set_options(std::vector<std::string> options) { options_ = std::move(options); }

  // Listen at `path` instead of the private directory's socket.
  void set_socket_path(std::string path) { socket_path_ = std::move(path); }

  const std::string& directory() const { return directory_; }
  const std::string& socket_path() const { return socket_path_; }
  std::string log() const;  // everything the host wrote to stderr so far
  pid_t pid() const { return pid_; }

 private:
  std::string program_;
  std::string ready_text_ = "zel-host: listening on";
  std::vector<std::string> options_;
  std::string directory_;
  std::string socket_path_;
  pid_t pid_ = -1;
};

// Waits until `done()` holds, checking every few milliseconds for at most
// `seconds`; returns its last value.
template <typename Condition>
bool eventually(Condition done, double seconds = 5.0);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
uint16_t free_loopback_port();

// Whether process `pid` is stopped (by SIGSTOP): a signal takes effect a
// little after kill() returns.
bool is_stopped(pid_t pid);

// Asks the host for a snapshot of the presented frame (SIGUSR1) at `path`,
// an option of its own, and waits until the file is there; false if it never
// comes. An earlier file at `path` is removed first.
bool take_snapshot(const HostProcess& host, const std::string& path);

// Whether something listens on a Unix SOCK_SEQPACKET socket at `path`.
bool accepts_connections(const std::string& path);
void sleep_briefly();

template <typename Condition>
bool eventually(Condition done, double seconds) {
  for (int i = 0; i < static_cast<int>(seconds * 200); ++i) {
    if (done()) return true;
    sleep_briefly();
  }
  return done();
}

}  // namespace zel::test

#endif
