#include "buffer_map.h"

#include <mutex>

ZelBufferMap gZelBufferMap;

bool ZelBufferMap::insert(Key key, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  return entries_.emplace(key, value).second;
}

bool ZelBufferMap::erase(Key key) {
  std::lock_guard lock(mutex_);
  return entries_.erase(key) != 0;
}

bool ZelBufferMap::contains(Key key) const {
  std::lock_guard lock(mutex_);
  return entries_.count(key) != 0;
}

std::size_t ZelBufferMap::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}
