/*
 * Reserves low-numbered descriptors for viewers and slows down password guessing. ViewerSlots
 * holds placeholders on /dev/null, and take() puts a viewer's socket in the place of one.
 * guesser_of names who is at the other end, and PasswordThrottle keeps its records under that
 * name: may_try comes before a viewer is let in, guessing once it is, and succeeded, failed or
 * left ends the attempt. None of these methods takes a lock.
 */
#include "vnc_viewers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "log.h"

namespace zel::host {

namespace {

// Bounds held_; at this size failed() drops the record with the oldest failure to admit a new
// guesser.
constexpr size_t kMaxHeldAddresses = 4096;
// Counted from the last wrong password; after it the next one counts as a first again.
constexpr auto kForgetAfter = std::chrono::hours(1);

}  // namespace

// count is the total to hold, not a number to add: with 1 kept, fill(3) opens 2. On failure those
// already opened stay kept.
bool ViewerSlots::fill(size_t count) {
  while (kept_.size() < count) {
    UniqueFd placeholder(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // An fd_set has room only for descriptors below FD_SETSIZE. open gives the lowest free number,
    // so one this high means none below is left.
    if (!placeholder || placeholder.get() >= FD_SETSIZE) return false;
    kept_.push_back(std::move(placeholder));
  }
  return true;
}

// The slot returned belongs to the caller, who has to close it; -1 means none was left or the copy
// failed.
int ViewerSlots::take(UniqueFd socket) {
  if (kept_.empty()) return -1;
  const int slot = kept_.back().release();
  kept_.pop_back();
  // dup3 replaces the placeholder in one step, so no other thread can get the number in between.
  if (dup3(socket.get(), slot, O_CLOEXEC) < 0) {
    // release() gave up ownership, so the slot would leak without this.
    close(slot);
    return -1;
  }
  return slot;
}

namespace {

// In /proc/net/tcp and tcp6 an address is its 32-bit words in the kernel's
// order, each printed as a number of this machine's; ports are plain numbers.
struct Endpoint {
  // IPv4 fills the first word only, and owner_of compares just that one.
  uint32_t words[4] = {};
  unsigned port = 0;
};

bool endpoint_of(const sockaddr_storage& address, Endpoint& endpoint, bool& loopback) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(endpoint.words, &in.sin_addr, sizeof in.sin_addr);
    endpoint.port = ntohs(in.sin_port);
    loopback = (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(endpoint.words, &in6.sin6_addr, sizeof in6.sin6_addr);
    endpoint.port = ntohs(in6.sin6_port);
    loopback = IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr) ||
               (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127);
    return true;
  }
  return false;
}

// The owner of the socket whose own end is `near` and whose peer is `far`,
// from the kernel's table of TCP sockets; false when none is there.
bool owner_of(bool v6, const Endpoint& near, const Endpoint& far, uid_t& uid) {
  std::FILE* table = std::fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
  if (table == nullptr) return false;
  const size_t words = v6 ? 4 : 1;
  char line[512];
  bool found = false;
  if (std::fgets(line, sizeof line, table) != nullptr) {  // the column names
    while (!found && std::fgets(line, sizeof line, table) != nullptr) {
      Endpoint local, remote;
      unsigned owner = 0;
      const int got =
          v6 ? std::sscanf(line, " %*u: %8X%8X%8X%8X:%X %8X%8X%8X%8X:%X %*X %*X:%*X %*X:%*X %*X %u",
                           &local.words[0], &local.words[1], &local.words[2], &local.words[3],
                           &local.port, &remote.words[0], &remote.words[1], &remote.words[2],
                           &remote.words[3], &remote.port, &owner)
             : std::sscanf(line, " %*u: %8X:%X %8X:%X %*X %*X:%*X %*X:%*X %*X %u", &local.words[0],
                           &local.port, &remote.words[0], &remote.port, &owner);
      // Skipped fields don't count, so a full row gives 5 values for IPv4 and 11 for IPv6.
      if (got != int(2 * (words + 1) + 1)) continue;
      found = local.port == near.port && remote.port == far.port &&
              std::memcmp(local.words, near.words, words * 4) == 0 &&
              std::memcmp(remote.words, far.words, words * 4) == 0;
      if (found) uid = static_cast<uid_t>(owner);
    }
  }
  std::fclose(table);
  return found;
}

}  // namespace

std::string guesser_of(int socket, const std::string& from) {
  sockaddr_storage peer{}, own{};
  socklen_t peer_length = sizeof peer, own_length = sizeof own;
  Endpoint peer_end, own_end;
  bool loopback = false, own_loopback = false;
  uid_t uid = 0;
  // A loopback connection has a row for each end. Passing the peer's end as the near one finds the
  // viewer's row, not this process's own.
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&own), &own_length) != 0 ||
      !endpoint_of(peer, peer_end, loopback) || !endpoint_of(own, own_end, own_loopback) || !loopback ||
      !owner_of(peer.ss_family == AF_INET6, peer_end, own_end, uid))
    return from;
  return from + " (uid " + std::to_string(uid) + ")";
}

// Lets a guesser have one unanswered viewer at a time. Before kLongestGuess is over a second is
// turned away; after it the older is forgotten and returned in stale, for the caller to shut.
bool PasswordThrottle::may_try(const std::string& guesser, const void*& stale) {
  stale = nullptr;
  const Clock::time_point now = Clock::now();
  if (auto guess = guessing_.find(guesser); guess != guessing_.end()) {
    if (now - guess->second.since < kLongestGuess) return false;
    stale = guess->second.viewer;
    guessing_.erase(guess);
  }
  auto it = held_.find(guesser);
  if (it == held_.end()) return true;
  if (now - it->second.last_failure > kForgetAfter) {
    held_.erase(it);
    return true;
  }
  // Reached only by a guesser with a recent failure, whose wait may be over already.
  return now >= it->second.until;
}

void PasswordThrottle::guessing(const std::string& guesser, const void* viewer) {
  guessing_[guesser] = {viewer, Clock::now()};
}

void PasswordThrottle::succeeded(const std::string& guesser) {
  // Drops the count too, so a later wrong password starts again at 1 s.
  held_.erase(guesser);
  guessing_.erase(guesser);
}

void PasswordThrottle::left(const std::string& guesser, const void* viewer) {
  auto guess = guessing_.find(guesser);
  // A stale viewer may leave after a newer one has taken its entry, which must then stay.
  if (guess != guessing_.end() && guess->second.viewer == viewer) guessing_.erase(guess);
}

void PasswordThrottle::failed(const std::string& guesser) {
  const Clock::time_point now = Clock::now();
  guessing_.erase(guesser);
  // A guesser already on record adds no entry, so nobody is dropped for it.
  if (held_.size() >= kMaxHeldAddresses && held_.count(guesser) == 0) forget_oldest();
  Held& held = held_[guesser];
  // The cap keeps the shift below at kLongestWaitShift or less, so the wait stops growing and the
  // shift can't overflow.
  held.failures = std::min(held.failures + 1, kLongestWaitShift + 1);
  held.last_failure = now;
  // The first failure waits 1 << 0 = 1 s, the third 1 << 2 = 4 s.
  held.until = now + std::chrono::seconds(1 << (held.failures - 1));
  if (held.failures == 1)
    log_line("wrong VNC password from %s: viewers from there wait 1 s, twice as long after each "
             "further wrong one (up to %d s)",
             guesser.c_str(), 1 << kLongestWaitShift);
}

// Needs a non-empty held_, as erasing end() is undefined; failed() calls it only when the map is
// full.
void PasswordThrottle::forget_oldest() {
  auto oldest = held_.begin();
  for (auto it = held_.begin(); it != held_.end(); ++it)
    if (it->second.last_failure < oldest->second.last_failure) oldest = it;
  held_.erase(oldest);
}

}  // namespace zel::host
