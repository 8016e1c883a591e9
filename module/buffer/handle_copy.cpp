#include "handle_copy.h"

#include <pthread.h>
#include <unistd.h>

#include "registry.h"

namespace {

// The process id costs a system call to ask and is asked on every lock.
std::int32_t cached_process_id = 0;

void refresh_process_id() { __atomic_store_n(&cached_process_id, getpid(), __ATOMIC_RELAXED); }

// At load, for the same reason as the registry's fork handlers
// (registry.cpp): registered lazily, the handler could miss a fork that runs
// at the same time. Unregistered by the C library when the module is unloaded.
__attribute__((constructor)) void cache_process_id() {
  refresh_process_id();
  pthread_atfork(nullptr, nullptr, refresh_process_id);
}

}  // namespace

std::int32_t current_process_id() noexcept {
  return __atomic_load_n(&cached_process_id, __ATOMIC_RELAXED);
}

HandleCopy copy_of(const ZelClientBuffer& buffer) noexcept {
  // First, since this process's own buffer may be registered here as well.
  if (is_own_record(&buffer)) return HandleCopy::kAllocation;
  // `pid` alone is the sender's word: it could name this process.
  if (buffer.pid == current_process_id() && is_registered_copy(&buffer))
    return HandleCopy::kRegistered;
  if (buffer.createdBuf != &buffer) return HandleCopy::kUnregistered;
  return HandleCopy::kUnknown;
}
