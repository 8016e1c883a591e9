#include "host_watch.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "runtime.h"
#include "zel_protocol.h"

namespace demo {

namespace {

// How soon a host that listens again is found; a connect to a socket with
// no listener fails at once, so the cost is small.
constexpr int kRetryMilliseconds = 5;

}  // namespace

HostWatch::HostWatch(std::string socket) : socket_(std::move(socket)) {
  thread_ = std::thread([this] { run(); });
}

HostWatch::~HostWatch() {
  stopping_ = true;
  thread_.join();
}

int HostWatch::outages() const {
  std::lock_guard lock(mutex_);
  return outages_;
}

double HostWatch::away_seconds() const {
  std::lock_guard lock(mutex_);
  return away_ + (away_since_ >= 0 ? now_seconds() - away_since_ : 0);
}

int HostWatch::connect_and_greet() const {
  sockaddr_un address;
  if (!socket_address(socket_, address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  zel::wire::HelloRequest hello{};
  hello.header = zel::wire::make_header(zel::wire::Type::kHello, sizeof hello, 1, zel::wire::kFlagAnswer);
  hello.version = zel::wire::kVersion;
  hello.pid = static_cast<uint32_t>(getpid());
  zel::wire::HelloAnswer answer{};
  // Any answer will do: a host is there.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, &hello, sizeof hello, MSG_NOSIGNAL) != ssize_t(sizeof hello) ||
      recv(fd, &answer, sizeof answer, 0) <= 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void HostWatch::run() {
  int fd = -1;
  while (!stopping_) {
    if (fd < 0) {
      fd = connect_and_greet();
      if (fd < 0) {
        std::lock_guard lock(mutex_);
        if (away_since_ < 0) {
          away_since_ = now_seconds();
          ++outages_;
          up_ = false;
        }
        usleep(kRetryMilliseconds * 1000);
        continue;
      }
      std::lock_guard lock(mutex_);
      if (away_since_ >= 0) away_ += now_seconds() - away_since_;
      away_since_ = -1;
      up_ = true;
    }
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, 50) <= 0) continue;
    char byte;
    const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
    if (got > 0) continue;  // nothing is expected; nothing to keep
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    close(fd);  // the host's end closed: it went away
    fd = -1;
  }
  if (fd >= 0) close(fd);
}

}  // namespace demo
