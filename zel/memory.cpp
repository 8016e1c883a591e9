// tq_malloc and tq_free. Unlock takes a scratch block of a rectangle's size on
// every frame. While a host is connected such a block comes from staging
// memory (staging.h). Otherwise: in a 32-bit process the C library serves
// blocks that large with fresh pages each time, whose faults cost more than
// the copy, so each thread keeps the last large block it released and hands
// it out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "block_header.h"
#include "export.h"
#include "staging.h"
#include "support_calls.h"

namespace {

using zel::BlockHeader;
using zel::header_of;
using zel::kLargeBlock;

constexpr std::size_t kMaxCachedBlock = 64 * 1024 * 1024;

// One large block per thread. The pointer is a plain thread-local, usable
// from the thread's first call to its last; a second object releases the
// block when the thread ends. For the main thread that happens inside
// exit(), before the atexit handlers run, and those may still take and give
// back blocks: afterwards a released block is freed at once.
thread_local BlockHeader* kept_block = nullptr;
thread_local bool thread_ending = false;

struct ReleaseKeptBlock {
  ~ReleaseKeptBlock() {
    std::free(kept_block);
    kept_block = nullptr;
    thread_ending = true;
  }
};
thread_local ReleaseKeptBlock release_at_thread_end;

BlockHeader* take_kept(std::size_t size) {
  if (kept_block == nullptr || kept_block->capacity < size) return nullptr;
  return std::exchange(kept_block, nullptr);
}

// Keeps `released` if it is larger than what is kept; frees the other one.
void keep(BlockHeader* released) {
  if (thread_ending || (kept_block != nullptr && kept_block->capacity >= released->capacity)) {
    std::free(released);
    return;
  }
  (void)&release_at_thread_end;  // made in this thread, so that it runs at its end
  std::free(kept_block);
  kept_block = released;
}

}  // namespace

// A large block comes from staging memory first (unlock's scratch copy then
// already lies where the host reads it), else from the thread's cache.
extern "C" ZEL_EXPORT void* tq_malloc(uint32_t size) {
  if (size >= kLargeBlock) {
    if (void* staged = zel::staging::take(size)) return staged;
    if (BlockHeader* reused = take_kept(size)) return reused + 1;
  }
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;  // no wrap-around to a small block
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->capacity = size;
  return header + 1;
}

extern "C" ZEL_EXPORT int tq_free(void* block) {
  if (block == nullptr) return 0;
  if (zel::staging::holds(block)) {
    zel::staging::give_back(block);
    return 0;
  }
  BlockHeader* header = header_of(block);
  if (header->capacity >= kLargeBlock && header->capacity <= kMaxCachedBlock)
    keep(header);
  else
    std::free(header);
  return 0;
}
