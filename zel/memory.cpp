// tq_malloc and tq_free. Unlock takes a scratch block of a rectangle's size on
// every frame; in a 32-bit process the C library serves blocks that large
// with fresh pages each time, whose faults cost more than the copy. So each
// thread keeps the last large block it released and hands it out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "export.h"
#include "support_calls.h"

namespace {

// Every block is preceded by its capacity; 16 bytes keep the C library's
// alignment.
struct alignas(16) BlockHeader {
  std::size_t capacity;
};

constexpr std::size_t kLargeBlock = 64 * 1024;
constexpr std::size_t kMaxCachedBlock = 64 * 1024 * 1024;

BlockHeader* header_of(void* block) { return static_cast<BlockHeader*>(block) - 1; }

// One large block per thread, released when the thread ends.
struct ThreadBlockCache {
  BlockHeader* block = nullptr;
  ~ThreadBlockCache() { std::free(block); }

  BlockHeader* take(std::size_t size) {
    if (block == nullptr || block->capacity < size) return nullptr;
    BlockHeader* taken = block;
    block = nullptr;
    return taken;
  }
  // Keeps `released` if it is larger than what is kept; frees the other one.
  void keep(BlockHeader* released) {
    if (block != nullptr && block->capacity >= released->capacity) {
      std::free(released);
      return;
    }
    std::free(block);
    block = released;
  }
};

thread_local ThreadBlockCache cache;

}  // namespace

extern "C" ZEL_EXPORT void* tq_malloc(uint32_t size) {
  if (size >= kLargeBlock) {
    if (BlockHeader* reused = cache.take(size)) return reused + 1;
  }
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;  // no wrap-around to a small block
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->capacity = size;
  return header + 1;
}

extern "C" ZEL_EXPORT int tq_free(void* block) {
  if (block == nullptr) return 0;
  BlockHeader* header = header_of(block);
  if (header->capacity >= kLargeBlock && header->capacity <= kMaxCachedBlock)
    cache.keep(header);
  else
    std::free(header);
  return 0;
}
