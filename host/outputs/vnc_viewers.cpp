#include "vnc_viewers.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>

#include "log.h"

namespace zel::host {

namespace {

constexpr size_t kMaxHeldAddresses = 4096;
constexpr auto kForgetAfter = std::chrono::hours(1);

}  // namespace

bool ViewerSlots::fill(size_t count) {
  while (kept_.size() < count) {
    UniqueFd placeholder(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!placeholder || placeholder.get() >= FD_SETSIZE) return false;
    kept_.push_back(std::move(placeholder));
  }
  return true;
}

int ViewerSlots::take(UniqueFd socket) {
  if (kept_.empty()) return -1;
  const int slot = kept_.back().release();
  kept_.pop_back();
  if (dup3(socket.get(), slot, O_CLOEXEC) < 0) {
    close(slot);
    return -1;
  }
  return slot;
}

bool PasswordThrottle::may_try(const std::string& address) {
  auto it = held_.find(address);
  if (it == held_.end()) return true;
  const Clock::time_point now = Clock::now();
  if (now - it->second.last_failure > kForgetAfter) {
    held_.erase(it);
    return true;
  }
  return now >= it->second.until;
}

void PasswordThrottle::failed(const std::string& address) {
  const Clock::time_point now = Clock::now();
  if (held_.size() >= kMaxHeldAddresses && held_.count(address) == 0) forget_oldest();
  Held& held = held_[address];
  held.failures = std::min(held.failures + 1, kLongestWaitShift + 1);
  held.last_failure = now;
  held.until = now + std::chrono::seconds(1 << (held.failures - 1));
  if (held.failures == 1)
    log_line("wrong VNC password from %s: viewers from there wait 1 s, twice as long after each "
             "further wrong one (up to %d s)",
             address.c_str(), 1 << kLongestWaitShift);
}

void PasswordThrottle::forget_oldest() {
  auto oldest = held_.begin();
  for (auto it = held_.begin(); it != held_.end(); ++it)
    if (it->second.last_failure < oldest->second.last_failure) oldest = it;
  held_.erase(oldest);
}

}  // namespace zel::host
