#include "host_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace zel::test {

namespace {

void remove_tree(const std::string& path) {
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat info {};
      if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) remove_tree(child);
      else unlink(child.c_str());
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

}  // namespace

void sleep_briefly() {
  timespec pause{0, 5 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

uint16_t free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

bool is_stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the command, which is in parentheses and may hold any byte.
  const size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'T';
}

bool take_snapshot(const HostProcess& host, const std::string& path) {
  unlink(path.c_str());
  host.signal(SIGUSR1);
  struct stat file{};
  return eventually([&] { return stat(path.c_str(), &file) == 0; });
}

bool accepts_connections(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

HostProcess::HostProcess(std::vector<std::string> options)
    : program_(ZEL_HOST_PATH), options_(std::move(options)) {
  char pattern[] = "/tmp/zel-test-XXXXXX";
  if (mkdtemp(pattern) != nullptr) directory_ = pattern;
  socket_path_ = directory_ + "/host.sock";
}

HostProcess::HostProcess(std::string program, std::vector<std::string> options,
                         std::string ready_text)
    : HostProcess(std::move(options)) {
  program_ = std::move(program);
  ready_text_ = std::move(ready_text);
}

HostProcess::~HostProcess() {
  stop();
  const std::string text = log();
  if (!text.empty()) std::fprintf(stderr, "--- zel-host log ---\n%s", text.c_str());
  if (!directory_.empty()) remove_tree(directory_);
}

bool HostProcess::start() {
  if (pid_ > 0 || directory_.empty()) return false;
  std::vector<std::string> arguments = {program_, "--socket", socket_path_};
  for (std::string option : options_) {
    for (size_t at; (at = option.find("{dir}")) != std::string::npos;)
      option.replace(at, 5, directory_);
    arguments.push_back(option);
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string log_path = directory_ + "/host.log";
  const size_t earlier_log = log().size();  // of a host started here before
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int error = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    return false;
  }
  return eventually([&] {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;  // gone: the check below says so
    }
    // This host's own word, written once it listens. No probe connection:
    // one the host had not yet seen close would count among a test's own.
    return log().find(ready_text_, earlier_log) != std::string::npos;
  }) && pid_ > 0;
}

int HostProcess::stop() {
  if (pid_ <= 0) return -1;
  // A host a test has stopped must run to see SIGTERM. SIGCONT goes first:
  // arriving later it would cancel the stop with which the leak checker,
  // run as the host exits, holds the process, and the check would never end.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  int status = 0;
  const pid_t waited = waitpid(pid_, &status, 0);
  pid_ = -1;
  return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether every thread of `pid` is stopped ('T' in its stat line).
bool all_threads_stopped(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return false;
  bool stopped = true;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(dir + "/" + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') stopped = false;
  }
  closedir(tasks);
  return stopped;
}

void HostProcess::signal(int number) const {
  if (pid_ <= 0) return;
  kill(pid_, number);
  // A host serves on several threads: one already running may finish a
  // request before the stop reaches it. Stopped means every thread is.
  if (number == SIGSTOP) eventually([&] { return all_threads_stopped(pid_); }, 2.0);
}

std::string HostProcess::log() const {
  std::ifstream file(directory_ + "/host.log");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace zel::test
