// What precedes every tq_malloc block of the C library's heap: its capacity.
// Blocks in staging memory (staging.h) have none: that memory is the
// host's to write, so they are known by the pool's own records.
#ifndef ZEL_LIB_BLOCK_HEADER_H
#define ZEL_LIB_BLOCK_HEADER_H

#include <cstddef>

namespace zel {

// 16 bytes keep the C library's alignment.
struct alignas(16) BlockHeader {
  std::size_t capacity;
};

inline BlockHeader* header_of(void* block) { return static_cast<BlockHeader*>(block) - 1; }

// Blocks this large are worth a thread's cache or a stage.
inline constexpr std::size_t kLargeBlock = 64 * 1024;

}  // namespace zel

#endif
