/*
 * Each buffer id has one entry with two independent claims, created and registered: either makes
 * the entry, mapping only fills one that exists, and giving up the last claim erases it.
 */
#include "holdings.h"

#include <utility>

namespace zel {

void Holdings::created(uint64_t id, const Geometry& geometry, const wire::HoldTag& tag) {
  std::lock_guard lock(mutex_);
  Holding& holding = held_[id];
  holding.created = true;
  holding.created_tag = tag;
  holding.knows_geometry = true;
  holding.geometry = geometry;
}

void Holdings::registered(uint64_t id, const wire::HoldTag& tag) {
  std::lock_guard lock(mutex_);
  Holding& holding = held_[id];
  holding.registered = true;
  holding.registered_tag = tag;
}

void Holdings::mapped(uint64_t id, const Geometry& geometry, UniqueFd file) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(id);
  // A buffer given up while its map request was under way must not come back as an entry with no
  // claim.
  if (it == held_.end()) return;
  it->second.knows_geometry = true;
  it->second.geometry = geometry;
  it->second.pixels = std::move(file);
}

void Holdings::destroyed(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(id);
  if (it == held_.end()) return;
  it->second.created = false;
  forget_if_empty(it);
}

void Holdings::unregistered(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(id);
  if (it == held_.end()) return;
  // A flag, not a count: one call ends the claim however often the buffer was registered.
  it->second.registered = false;
  forget_if_empty(it);
}

bool Holdings::tag_of(uint64_t id, wire::HoldTag& tag) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(id);
  if (it == held_.end()) return false;
  // After destroyed() on a buffer also registered here, the registration's tag answers.
  tag = it->second.created ? it->second.created_tag : it->second.registered_tag;
  return true;
}

// The caller holds mutex_ and must not use `it` afterwards, since the erase invalidates it.
void Holdings::forget_if_empty(std::map<uint64_t, Holding>::iterator it) {
  if (!it->second.created && !it->second.registered) held_.erase(it);
}

}  // namespace zel
