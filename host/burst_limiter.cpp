// Kept apart from log.cpp, whose writer the host fuzzer replaces.
#include "log.h"

namespace zel::host {

namespace {

constexpr auto kBurst = std::chrono::seconds(1);
constexpr size_t kMaxBurstKinds = 4096;

}  // namespace

bool BurstLimiter::admit(const std::string& kind, uint64_t& held_back) {
  const auto now = std::chrono::steady_clock::now();
  auto it = bursts_.find(kind);
  if (it == bursts_.end()) {
    // Bounds the table's memory; the held-back counts in it are lost, and each kind starts afresh.
    if (bursts_.size() >= kMaxBurstKinds) bursts_.clear();
    bursts_.emplace(kind, Burst{now, 0});
    held_back = 0;
    return true;
  }
  // `last` stays put on a refusal, so a steady stream still gets one through per second.
  if (now - it->second.last < kBurst) {
    ++it->second.held_back;
    return false;
  }
  held_back = it->second.held_back;
  it->second = Burst{now, 0};
  return true;
}

}  // namespace zel::host
