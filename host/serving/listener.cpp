// The guests' listening socket: its directory and any host already there,
// socket activation, the turns and port handover of --replace, and the
// socket file's removal.
#include "listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "log.h"
#include "message_io.h"
#include "socket_path.h"

namespace zel::host {

namespace {

// Refusing descriptors on a socket, where the kernel can (Linux 6.16 on);
// accepted sockets take it from the listener. Older C libraries lack the name.
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

bool refuse_descriptors(int socket) {
  const int refuse_rights = 0;
  return setsockopt(socket, SOL_SOCKET, SO_PASSRIGHTS, &refuse_rights, sizeof refuse_rights) == 0;
}

// The options check the socket's own path; names made beside it may not fit.
bool fill_address(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  fill_address(path, address);
  return address;
}

// What a host hands the one that replaces it, in one message over the
// newcomer's own socket, with the descriptors it names.
struct HandoverMessage {
  uint32_t magic = kHandoverMagic;
  int32_t vnc = -1;  // its index among the descriptors, -1 for none
  int32_t web = -1;
  uint32_t metrics_released = 0;
  static constexpr uint32_t kHandoverMagic = 0x5a484f31;  // "ZHO1"
};

// Where a newcomer that takes over from this host listens until it moves
// its socket into place: a name of its own, beside the socket.
std::string newcomer_path(const std::string& path, pid_t pid) {
  return path + ".next-" + std::to_string(pid);
}

bool receive_handover(int fd, HandoverMessage& message, std::vector<UniqueFd>& received) {
  Result<wire::Delivery> got = wire::receive_message(fd, &message, sizeof message, MSG_DONTWAIT);
  if (!got.ok()) return false;
  received = std::move(got->descriptors);
  return got->length == sizeof message && !got->truncated &&
         message.magic == HandoverMessage::kHandoverMagic;
}

// The lock newcomers take their turns by, beside the socket. Opened as the
// outputs' files are: no link followed, nothing that can block, only a
// regular file of this user's.
UniqueFd open_turn_file(const std::string& path) {
  UniqueFd file(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat info {};
  if (!file || fstat(file.get(), &info) != 0) {
    log_line("cannot take turns at %s: %s", path.c_str(), std::strerror(errno));
    return {};
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    log_line("cannot take turns at %s: it is not a regular file of uid %u", path.c_str(),
             static_cast<unsigned>(geteuid()));
    return {};
  }
  return file;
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
// seen to first, the socket itself is made once the outputs run (by a
// newcomer, under a name of its own at once, and moved into place then).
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
  // Newcomers take turns: each sees who listens, and moves its own socket
  // into place, only while it holds the lock, so that none moves another's.
  if (replace && !take_turn()) return false;
  if (replace) remove_newcomers_left();
  if (replace) replaced_ = host_listening_on(path);
  if (replaced_ < 0) return false;
  if (replaced_ == 0) return clear_stale_socket(path);
  // Listening already (unreachable to guests, which connect to the socket's
  // own name), so that the host replaced can hand its doors over to it.
  return bind_at(newcomer_path(path, getpid()), false);
}

bool Listener::take_turn() {
  const std::string turn_path = path_ + ".lock";
  turn_ = open_turn_file(turn_path);
  if (!turn_) return false;
  flock held{};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  if (fcntl(turn_.get(), F_SETLK, &held) == 0) return true;
  const int error = errno;
  flock holder = held;
  const bool known = fcntl(turn_.get(), F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
  if (error == EACCES || error == EAGAIN)
    log_line("cannot start: another host (pid %d) is taking over %s at this moment; this one stops",
             known ? static_cast<int>(holder.l_pid) : 0, path_.c_str());
  else
    log_line("cannot take turns at %s: %s", turn_path.c_str(), std::strerror(error));
  turn_.reset();
  return false;
}

// While this host holds the turn, a newcomer's socket beside the socket is
// one left by a newcomer that died before it moved it into place.
void Listener::remove_newcomers_left() const {
  const std::string dir = parent_of(path_);
  const std::string prefix = path_.substr(path_.rfind('/') + 1) + ".next-";
  DIR* entries = opendir(dir.c_str());
  while (dirent* entry = entries != nullptr ? readdir(entries) : nullptr) {
    struct stat info {};
    const std::string name = dir + "/" + entry->d_name;
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 &&
        lstat(name.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == geteuid())
      unlink(name.c_str());
  }
  if (entries != nullptr) closedir(entries);
}

void Listener::end_turn() {
  turn_.reset();
  handover_link_.reset();
}

bool Listener::bind_at(const std::string& bound_path, bool refuse_rights) {
  sockaddr_un address{};
  if (!fill_address(bound_path, address)) {
    log_line("cannot bind %s: the path is too long for a socket", bound_path.c_str());
    return false;
  }
  // A name of this process's own: what is there is left by a process gone.
  if (bound_path != path_) unlink(bound_path.c_str());
  socket_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_ ||
      bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    log_line("cannot bind %s: %s", bound_path.c_str(), std::strerror(errno));
    return false;
  }
  bound_path_ = bound_path;
  note_bound();
  if (refuse_rights) descriptors_refused_ = refuse_descriptors(socket_.get());
  if (listen(socket_.get(), listen_backlog()) != 0) {
    log_line("cannot listen on %s: %s", bound_path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

void Listener::note_bound() {
  struct stat info {};
  bound_ = lstat(bound_path_.c_str(), &info) == 0;
  inode_ = info.st_ino;
  device_ = info.st_dev;
}

PortHandover Listener::take_over_ports() {
  PortHandover taken;
  if (replaced_ <= 0) return taken;
  // Asked by a signal that a host which knows nothing of it ignores; the
  // answer comes as a connection to this host's own socket from that pid.
  if (kill(replaced_, kHandoverSignal) != 0) return taken;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kHandoverWait;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd waiting{socket_.get(), POLLIN, 0};
    if (left <= 0 || poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
    UniqueFd peer(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (!peer || getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.pid != replaced_)
      continue;
    pollfd answer{peer.get(), POLLIN, 0};
    HandoverMessage message;
    std::vector<UniqueFd> received;
    if (poll(&answer, 1, static_cast<int>(std::max<int64_t>(left, 1))) != 1 ||
        !receive_handover(peer.get(), message, received))
      break;
    auto take = [&](int32_t index) {
      return index >= 0 && size_t(index) < received.size() ? std::move(received[size_t(index)]) : UniqueFd();
    };
    handover_link_ = std::move(peer);  // held until the host replaced is told to stop
    taken.doors.vnc = take(message.vnc);
    taken.doors.web = take(message.web);
    taken.metrics_released = message.metrics_released != 0;
    std::string what;
    if (taken.doors.vnc) what += ", the VNC port";
    if (taken.doors.web) what += ", the browser view's port";
    if (taken.metrics_released) what += ", the metrics port (let go)";
    log_line("the host pid %d handed over its ports%s", static_cast<int>(replaced_),
             what.empty() ? ": it had none" : (":" + what.substr(1)).c_str());
    return taken;
  }
  log_line("the host pid %d handed over no ports within %lld ms; binding them anew",
           static_cast<int>(replaced_), static_cast<long long>(kHandoverWait.count()));
  return taken;
}

UniqueFd Listener::hand_over(pid_t newcomer, const std::function<PortHandover()>& release) const {
  // Only to the process that asked, listening where it would, beside this
  // host's own socket.
  const std::string path = newcomer_path(path_, newcomer);
  sockaddr_un address{};
  UniqueFd link(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (!fill_address(path, address) || !link ||
      connect(link.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockopt(link.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      credentials.pid != newcomer || credentials.uid != geteuid()) {
    log_line("the host pid %d asked for the ports, and it does not listen at %s; they stay here",
             static_cast<int>(newcomer), path.c_str());
    return {};
  }
  const PortHandover released = release();
  const DoorSockets& doors = released.doors;
  HandoverMessage message;
  int fds[2];
  size_t count = 0;
  if (doors.vnc) {
    message.vnc = static_cast<int32_t>(count);
    fds[count++] = doors.vnc.get();
  }
  if (doors.web) {
    message.web = static_cast<int32_t>(count);
    fds[count++] = doors.web.get();
  }
  message.metrics_released = released.metrics_released ? 1 : 0;
  iovec part{&message, sizeof message};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  if (count != 0) {
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(rights), fds, sizeof(int) * count);
  }
  if (sendmsg(link.get(), &header, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message)) {
    log_line("cannot hand the ports over to the host pid %d: %s", static_cast<int>(newcomer),
             std::strerror(errno));
    return link;  // its end gives back what was released
  }
  log_line("handed the ports over to the host pid %d, which takes over", static_cast<int>(newcomer));
  return link;
}

bool Listener::open(bool refuse_rights) {
  // Before any guest can reach the socket (the handover, which brings
  // descriptors, has been).
  if (activated_ || replaced_ > 0) descriptors_refused_ = refuse_rights && refuse_descriptors(socket_.get());
  if (activated_) return true;
  if (replaced_ <= 0) return bind_at(path_, refuse_rights);
  // One that takes over moves its socket over the old one's in one step,
  // so that guests never find none there.
  if (rename(bound_path_.c_str(), path_.c_str()) != 0) {
    log_line("cannot listen on %s: %s", path_.c_str(), std::strerror(errno));
    return false;
  }
  bound_path_ = path_;
  note_bound();
  return true;
}


void Listener::remove_own_socket() {
  std::lock_guard lock(removal_mutex_);
  // Only its own: a host that replaced this one has put its own there.
  struct stat info {};
  if (bound_ && lstat(bound_path_.c_str(), &info) == 0 && info.st_ino == inode_ &&
      info.st_dev == device_)
    unlink(bound_path_.c_str());
  bound_ = false;
}


}  // namespace zel::host
