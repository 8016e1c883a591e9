#include "registry.h"

#include <pthread.h>

#include "address_set.h"
#include "buffer_map.h"
#include "node_memory.h"

namespace {

// A plain pthread mutex: it cannot throw, and needs no destructor, so it
// serves calls made while the process exits.
pthread_mutex_t registry_mutex = PTHREAD_MUTEX_INITIALIZER;
AddressSet own_records;
AddressSet registered_copies;

void lock_registry() { pthread_mutex_lock(&registry_mutex); }
void unlock_registry() { pthread_mutex_unlock(&registry_mutex); }

// fork() takes the lock before it copies the process. Registered when the
// module is loaded, before any caller can take the lock: a handler that a
// thread registered while another thread forks would be left out of that
// fork, whose child could then start with the lock held. Unregistered by the
// C library when the module is unloaded.
__attribute__((constructor)) void take_registry_lock_across_fork() {
  pthread_atfork(lock_registry, unlock_registry, unlock_registry);
}

class RegistryLock {
 public:
  RegistryLock() { lock_registry(); }
  ~RegistryLock() { unlock_registry(); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

std::uint32_t key_of(const ZelClientBuffer* buffer) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer));
}

}  // namespace

bool registry_add(const ZelClientBuffer* buffer) noexcept {
  RegistryLock lock;
  if (!own_records.add(key_of(buffer))) return false;
  const auto [entry, inserted] = gZelBufferMap.try_emplace(key_of(buffer), 0);
  if (node_memory_ran_out()) {
    if (inserted) gZelBufferMap.erase(entry);
    own_records.remove(key_of(buffer));
    return false;
  }
  return true;
}

bool registry_remove(const ZelClientBuffer* buffer) noexcept {
  RegistryLock lock;
  own_records.remove(key_of(buffer));
  return gZelBufferMap.erase(key_of(buffer)) != 0;
}

bool is_own_record(const ZelClientBuffer* buffer) noexcept {
  return buffer->createdBuf == buffer && own_records.contains(key_of(buffer));
}

bool note_registered_copy(const ZelClientBuffer* buffer) noexcept {
  RegistryLock lock;
  return registered_copies.add(key_of(buffer));
}

void forget_registered_copy(const ZelClientBuffer* buffer) noexcept {
  RegistryLock lock;
  registered_copies.remove(key_of(buffer));
}

bool is_registered_copy(const ZelClientBuffer* buffer) noexcept {
  return registered_copies.contains(key_of(buffer));
}
