#include "registry.h"

#include <mutex>

#include "buffer_map.h"

namespace {

// The module's only lock; it guards gZelBufferMap.
std::mutex registry_mutex;

std::uint32_t key_of(const ZelClientBuffer* buffer) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer));
}

}  // namespace

void registry_add(const ZelClientBuffer* buffer) {
  std::lock_guard lock(registry_mutex);
  gZelBufferMap.insert({key_of(buffer), 0});
}

bool registry_remove(const ZelClientBuffer* buffer) {
  std::lock_guard lock(registry_mutex);
  return gZelBufferMap.erase(key_of(buffer)) != 0;
}

bool registry_holds(const ZelClientBuffer* buffer) {
  std::lock_guard lock(registry_mutex);
  return gZelBufferMap.count(key_of(buffer)) != 0;
}
