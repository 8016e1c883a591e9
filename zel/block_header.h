// What precedes every tq_malloc block: its capacity, and whether it lies in
// staging memory (staging.h) rather than in the C library's heap.
#ifndef ZEL_LIB_BLOCK_HEADER_H
#define ZEL_LIB_BLOCK_HEADER_H

#include <cstddef>

namespace zel {

// 16 bytes keep the C library's alignment.
struct alignas(16) BlockHeader {
  std::size_t capacity;
  bool staged;
};

inline BlockHeader* header_of(void* block) { return static_cast<BlockHeader*>(block) - 1; }

// Blocks this large are worth a thread's cache or a stage.
inline constexpr std::size_t kLargeBlock = 64 * 1024;

}  // namespace zel

#endif
