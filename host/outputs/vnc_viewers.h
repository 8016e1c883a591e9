// Who the VNC display lets in: descriptors the VNC library can wait on, and
// addresses held back after wrong passwords. Used on the VNC output's
// thread alone.
#ifndef ZEL_HOST_OUTPUTS_VNC_VIEWERS_H
#define ZEL_HOST_OUTPUTS_VNC_VIEWERS_H

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace zel::host {

// The VNC library waits on its viewers with select(), whose descriptor sets
// end at FD_SETSIZE, while a host with many buffers holds descriptors far
// beyond it. So the host accepts viewers itself and moves each onto a
// descriptor below FD_SETSIZE kept for viewers (open on /dev/null while no
// viewer has it); a viewer that finds none is refused.
class ViewerSlots {
 public:
  // Keeps `count` descriptors below FD_SETSIZE, as far as there are any;
  // false when fewer could be kept.
  bool fill(size_t count);
  // `socket` moved onto a kept descriptor, which becomes the caller's; -1
  // when none is kept.
  int take(UniqueFd socket);

 private:
  std::vector<UniqueFd> kept_;
};

// Wrong passwords slow their address down: after the nth wrong one in a
// row, nothing from that address is let in for 2^(n-1) seconds, at most 64
// (about 1,400 tries a day instead of hundreds of thousands). A right
// password, or an hour without a wrong one, starts the address anew. The
// first wrong password of a burst is logged.
class PasswordThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kLongestWaitShift = 6;  // 64 s

  // Whether a viewer from `address` may try now.
  bool may_try(const std::string& address);
  void failed(const std::string& address);
  void succeeded(const std::string& address) { held_.erase(address); }

 private:
  struct Held {
    int failures = 0;
    Clock::time_point last_failure, until;
  };
  void forget_oldest();

  std::map<std::string, Held> held_;
};

}  // namespace zel::host

#endif
