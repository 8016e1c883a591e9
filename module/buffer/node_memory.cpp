#include "node_memory.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Ample for one node of a map from 32-bit keys to 32-bit values. Written
// only under the registry's lock, as every call below is.
alignas(std::max_align_t) unsigned char spare[64];
bool spare_lent = false;
bool ran_out = false;

}  // namespace

bool node_memory_ran_out() noexcept {
  const bool noted = ran_out;
  ran_out = false;
  return noted;
}

void* operator new(std::size_t size) {
  // The heap is the platform's: whatever serves its nothrow form, as for
  // every other library in the process.
  if (void* block = ::operator new(size, std::nothrow)) return block;
  // Unreachable while one insertion at a time is the only caller, and it
  // gives the spare back before its lock is released.
  if (spare_lent || size > sizeof spare) std::abort();
  spare_lent = true;
  ran_out = true;
  return spare;
}

void operator delete(void* block) noexcept {
  if (block == spare) {
    spare_lent = false;
    return;
  }
  ::operator delete(block, std::nothrow);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
