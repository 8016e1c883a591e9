#include "runtime.h"

#include <sys/socket.h>
#include <time.h>

#include <cstdio>
#include <cstring>

namespace demo {
namespace {
volatile std::sig_atomic_t stop_signal_number = 0;
void request_stop(int number) { stop_signal_number = number; }
}  // namespace

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

void finish_on_interrupt() {
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
  std::signal(SIGHUP, request_stop);  // the terminal went away
  // A peer that is gone shows as a failed write, not as the end of this process.
  std::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return stop_signal_number != 0; }
int stop_signal() { return stop_signal_number; }

bool socket_address(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

GrallocSession open_module(GrallocSession::Devices devices) {
  GrallocSession session = GrallocSession::open(nullptr, devices);
  if (!session.ok())
    std::fprintf(stderr, "zel-demo: cannot %s: %d\n", session.failed_step(), session.status());
  return session;
}

}  // namespace demo
