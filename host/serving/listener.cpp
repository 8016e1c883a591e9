#include "listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "socket_path.h"

namespace zel::host {

namespace {

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);  // length checked by the options
  return address;
}

// The socket's directory: created 0700 when missing. The default directory
// lives in /tmp, so it must also be ours and closed to everyone else.
bool prepare_directory(const std::string& socket_path, bool must_be_private) {
  const std::string dir = parent_of(socket_path);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    log_line("cannot create %s: %s", dir.c_str(), std::strerror(errno));
    return false;
  }
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    log_line("%s is not a directory", dir.c_str());
    return false;
  }
  if (must_be_private && (info.st_uid != getuid() || (info.st_mode & 077) != 0)) {
    log_line("refusing %s: it must belong to uid %u and be closed to others (mode 0700)",
             dir.c_str(), static_cast<unsigned>(getuid()));
    return false;
  }
  return true;
}

// A socket file left by a host that is gone is removed; a live host or a
// file that is not a socket stops this one.
bool clear_stale_socket(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return true;
  if (!S_ISSOCK(info.st_mode)) {
    log_line("%s exists and is not a socket", path.c_str());
    return false;
  }
  UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  const sockaddr_un address = socket_address(path);
  if (probe && connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    ucred peer{};
    socklen_t length = sizeof peer;
    const int pid = getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.pid : 0;
    log_line("another host (pid %d) is listening on %s; to take its place, start this one with "
             "--replace",
             pid, path.c_str());
    return false;
  }
  unlink(path.c_str());
  return true;
}

// The host listening on `path`, by the pid its socket's credentials name;
// 0 when nobody listens there, -1 (after a log line) when what listens is
// no host of this user's.
pid_t host_listening_on(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return 0;
  UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  const sockaddr_un address = socket_address(path);
  if (!S_ISSOCK(info.st_mode) || !probe ||
      connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return 0;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid() ||
      command_of(peer.pid).rfind("zel-host", 0) != 0) {
    log_line("cannot replace what listens on %s (pid %d): it is no zel-host of this user's",
             path.c_str(), static_cast<int>(peer.pid));
    return -1;
  }
  return peer.pid;
}

// The longest queue of guests waiting to be accepted the system allows: a
// device starting up starts dozens of processes that connect at once.
int listen_backlog() {
  int most = SOMAXCONN;
  if (FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
    if (std::fscanf(file, "%d", &most) != 1 || most <= 0) most = SOMAXCONN;
    std::fclose(file);
  }
  return most;
}

}  // namespace

// A process's command name, as the kernel keeps it.
std::string command_of(pid_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  char name[64] = {};
  UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
  const ssize_t got = file ? read(file.get(), name, sizeof name - 1) : -1;
  if (got <= 0) return "";
  std::string command(name, size_t(got));
  if (!command.empty() && command.back() == '\n') command.pop_back();
  return command;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A socket handed over by a service manager (socket activation) outlives
// this host: guests that connect while no host runs wait in its backlog.
// Without one, the host binds its own: its directory and any host there are
// seen to first, the socket itself is made once the outputs run.
bool Listener::prepare(const std::string& path, bool replace) {
  const int handed = sd_listen_fds(1);
  if (handed > 1 || handed < 0) {
    log_line("cannot start: the service manager handed over %d sockets, not one", handed);
    return false;
  }
  path_ = path;
  if (handed == 1) {
    const int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket_unix(fd, SOCK_SEQPACKET, 1, nullptr, 0) <= 0) {
      log_line("cannot start: the socket handed over is no listening Unix sequenced-packet socket");
      return false;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    socket_.reset(fd);
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        length > offsetof(sockaddr_un, sun_path) && address.sun_path[0] != '\0')
      path_.assign(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path));
    activated_ = true;
    return true;
  }
  const bool is_default = path == wire::default_socket_path();
  if (!prepare_directory(path, is_default)) return false;
  if (replace) replaced_ = host_listening_on(path);
  return replaced_ == 0 ? clear_stale_socket(path) : replaced_ > 0;
}

bool Listener::open() {
  if (activated_) return true;
  const std::string& path = path_;
  // One that takes over listens beside the socket and then moves its own
  // into place, so that guests never find none there.
  const std::string bound_path = replaced_ > 0 ? path + ".next" : path;
  if (replaced_ > 0) unlink(bound_path.c_str());
  socket_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const sockaddr_un address = socket_address(bound_path);
  if (!socket_ ||
      bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    log_line("cannot bind %s: %s", bound_path.c_str(), std::strerror(errno));
    return false;
  }
  if (listen(socket_.get(), listen_backlog()) != 0 ||
      (replaced_ > 0 && rename(bound_path.c_str(), path.c_str()) != 0)) {
    log_line("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
    unlink(bound_path.c_str());
    return false;
  }
  struct stat info {};
  bound_ = lstat(path.c_str(), &info) == 0;
  inode_ = info.st_ino;
  device_ = info.st_dev;
  return true;
}


void Listener::remove_own_socket() {
  // Only its own: a host that replaced this one has put its own there.
  struct stat info {};
  if (bound_ && lstat(path_.c_str(), &info) == 0 && info.st_ino == inode_ && info.st_dev == device_)
    unlink(path_.c_str());
  bound_ = false;
}

}  // namespace zel::host
