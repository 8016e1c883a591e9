// The page: the unit of every mapping, of a buffer's region and of a host
// buffer's memory file.
#ifndef ZEL_COMMON_PAGE_SIZE_H
#define ZEL_COMMON_PAGE_SIZE_H

#include <cstdint>

namespace zel {

inline constexpr std::uint32_t kPageBytes = 4096;

// `bytes` rounded up to whole pages; the caller keeps it below 2^64 - 4096.
inline constexpr std::uint64_t round_up_to_page(std::uint64_t bytes) {
  return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
}

}  // namespace zel

#endif
