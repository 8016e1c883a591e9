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

// Who guesses a password: the address of a viewer from another machine,
// and for one on this machine (every local viewer is 127.0.0.1) its user,
// whom the kernel names for the viewer's own end of a loopback connection,
// so that one local user's wrong guesses do not keep another out.
// `from` is the viewer's address as text.
std::string guesser_of(int socket, const std::string& from);

// Wrong passwords slow their guesser (guesser_of) down: after the nth wrong
// one in a row, nothing from that guesser is let in for 2^(n-1) seconds, at
// most 64 (about 1,400 tries a day instead of hundreds of thousands). A
// right password, or an hour without a wrong one, starts the guesser anew.
// The first wrong password of a burst is logged. A guesser guesses once at
// a time, however many viewers it opens: while one is let in to try and has
// not answered, the others are not let in; one that has not answered for
// kLongestGuess is named to its caller to be closed.
class PasswordThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kLongestWaitShift = 6;  // 64 s
  static constexpr auto kLongestGuess = std::chrono::seconds(20);

  // Whether a viewer of `guesser` may try now; `stale` is then a viewer of
  // that guesser to close first, or null.
  bool may_try(const std::string& guesser, const void*& stale);
  // `viewer` of `guesser` was let in: it guesses until it answers or leaves.
  void guessing(const std::string& guesser, const void* viewer);
  void failed(const std::string& guesser);
  void succeeded(const std::string& guesser);
  // `viewer` is gone: its guess, if it still had one, is over.
  void left(const std::string& guesser, const void* viewer);

 private:
  struct Held {
    int failures = 0;
    Clock::time_point last_failure, until;
  };
  struct Guess {
    const void* viewer = nullptr;
    Clock::time_point since;
  };
  void forget_oldest();

  std::map<std::string, Held> held_;
  std::map<std::string, Guess> guessing_;
};

}  // namespace zel::host

#endif
