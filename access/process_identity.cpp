#include "process_identity.h"

#include <pthread.h>
#include <unistd.h>

#include "registry.h"

namespace {

// The only state the module keeps beyond its records: the process id, which
// costs a system call to ask and is asked on every lock.
std::int32_t cached_process_id = 0;

void refresh_process_id() { __atomic_store_n(&cached_process_id, getpid(), __ATOMIC_RELAXED); }

void start_caching() {
  refresh_process_id();
  // Unregistered by the C library when the module is unloaded.
  pthread_atfork(nullptr, nullptr, refresh_process_id);
}

}  // namespace

std::int32_t current_process_id() {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, start_caching);
  return __atomic_load_n(&cached_process_id, __ATOMIC_RELAXED);
}

bool mapped_in_this_process(const ZelClientBuffer& buffer) {
  if (buffer.base == nullptr) return false;
  if (buffer.pid != 0) return buffer.pid == current_process_id();
  return buffer.createdBuf == &buffer && registry_holds(&buffer);
}
