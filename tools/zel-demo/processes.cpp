/*
 * Starts child processes tied to the life of this one, collects their exit statuses, and answers
 * questions about sockets and files that a run leaves behind. A pid from spawn goes to wait_up_to
 * or wait_or_kill, which turn the raw wait status into one number, while describe_end needs the
 * raw status itself. Cleanup that must survive even SIGKILL is left to a forked watcher that
 * notices the end of this process through a pipe. For output files, mark is taken before the run
 * and written_since compares against it afterwards.
 */
#include "processes.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "runtime.h"

namespace demo {

namespace {

// In a child just forked: it is sent SIGTERM when the parent ends, and ends
// now if the parent has already gone.
void end_with_parent(pid_t parent) {
  // The death signal is requested before the parent is checked. In the other order, a parent
  // ending between the two steps would go unnoticed.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(1);
}

}  // namespace

// A program that can't be executed still yields a valid pid here; the failure shows later as exit
// status 127.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, int error_output,
            Group group) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    end_with_parent(parent);
    if (group == Group::kOwn) setpgid(0, 0);
    if (error_output >= 0) dup2(error_output, 2);
    execv(program.c_str(), argv.data());
    const std::string failed = "zel-demo: cannot run " + program + "\n";
    ssize_t ignored = write(2, failed.data(), failed.size());
    (void)ignored;
    _exit(127);
  }
  // Parent and child both set the group, so it is in place whichever of them runs first.
  if (pid > 0 && group == Group::kOwn) setpgid(pid, pid);  // before any signal to the demo's group
  return pid;
}

std::optional<int> wait_up_to(pid_t pid, double seconds) {
  int status = 0;
  // Time is counted in sleeps of 10 ms, not read from a clock, so the real wait can run longer.
  // With `seconds` at 0 the process isn't polled even once.
  for (double waited = 0; waited < seconds; waited += 0.01) {
    pid_t ended = waitpid(pid, &status, WNOHANG);
    // A process ended by SIGTERM (15) gives 143.
    if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (ended < 0 && errno != EINTR) return -1;
    usleep(10000);
  }
  return std::nullopt;
}

int wait_or_kill(pid_t pid, double seconds) {
  // A -1 from a failed wait also counts as a result and is returned without killing anything.
  if (const std::optional<int> ended = wait_up_to(pid, seconds)) return *ended;
  int status = 0;
  kill(pid, SIGKILL);
  // The blocking wait reaps the killed child, so no zombie is left.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 128 + SIGKILL;
}

bool remove_when_gone(const std::string& directory, const std::vector<std::string>& sockets) {
  int alive[2];
  // Close-on-exec keeps programs started later from holding the write end, which would delay the
  // end-of-file the watcher waits for.
  if (pipe2(alive, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    close(alive[0]);
    close(alive[1]);
    return false;
  }
  if (pid > 0) {
    close(alive[0]);
    return true;  // alive[1] stays open, unseen by any other process, until this one ends
  }
  // The watcher: no signal meant for the demo's job ends it before its work.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE})
    std::signal(signal_number, SIG_IGN);
  // The watcher must drop its own copy of the write end, or its read below would never see
  // end-of-file.
  close(alive[1]);
  const int quiet = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) dup2(quiet, fd);
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != alive[0]) close(fd);
  char byte;
  ssize_t got;
  do got = read(alive[0], &byte, 1);
  while (got < 0 && errno == EINTR);
  // The demo's processes end with it; one may still bind a socket as it goes.
  for (int attempt = 0; attempt < 200; ++attempt) {
    // rmdir fails while an entry is left, so a socket bound late is caught on a later round; 200
    // rounds of 10 ms give about 2 seconds.
    for (const std::string& socket : sockets) unlink((directory + "/" + socket).c_str());
    if (rmdir(directory.c_str()) == 0 || errno == ENOENT) break;
    usleep(10000);
  }
  _exit(0);
}

std::string describe_end(int wait_status) {
  if (WIFSIGNALED(wait_status))
    return std::string("killed by SIG") + (sigabbrev_np(WTERMSIG(wait_status)) ?: "?");
  return "exit status " + std::to_string(WEXITSTATUS(wait_status));
}

bool accepts_guests(const std::string& path) {
  sockaddr_un address;
  if (!socket_address(path, address)) return false;
  const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // Connecting is the test because a socket file can remain after its host has ended.
  const bool listening =
      probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (probe >= 0) close(probe);
  return listening;
}

FileMark mark(const std::string& path) {
  struct stat file{};
  if (path.empty() || stat(path.c_str(), &file) != 0) return {};
  return {true, file.st_dev, file.st_ino, file.st_mtim.tv_sec * 1000000000LL + file.st_mtim.tv_nsec};
}

bool written_since(const std::string& path, const FileMark& before) {
  const FileMark now = mark(path);
  // Any difference counts, not just a later time, so a file replaced by one with an older
  // timestamp is noticed too.
  return now.existed && (!before.existed || now.device != before.device || now.inode != before.inode ||
                         now.modified_ns != before.modified_ns);
}

std::string program_directory() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  // readlink adds no terminating zero, so the length sets the end of the string.
  std::string exe(path, static_cast<size_t>(length));
  return exe.substr(0, exe.rfind('/'));
}

}  // namespace demo
