// Staged rows into a buffer: through the cache or past it.
#include "unpack.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel::host {

namespace {

// Past what a core's own cache holds, the target rows would leave it again
// before anyone reads them.
constexpr size_t kStreamFrom = size_t{1} << 20;
// Rows written within this many bytes of unpacks are taken as still in the
// last-level cache: a quarter of a common one, as pixels the guests pack and
// the outputs read pass through it too.
constexpr uint64_t kCachedWithin = uint64_t{8} << 20;

#if defined(__SSE2__)
// Stores that bypass the cache: a plain copy into rows that are not cached
// reads each line of the target before writing it, and every row starts in
// another page, where the processor's prefetching starts over.
void stream_row(uint8_t* target, const uint8_t* source, size_t bytes) {
  const size_t head = std::min(bytes, (16 - reinterpret_cast<uintptr_t>(target) % 16) % 16);
  std::memcpy(target, source, head);
  size_t at = head;
  for (; at + 64 <= bytes; at += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(target + at), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(target + at + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(target + at + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(target + at + 48), d);
  }
  for (; at + 16 <= bytes; at += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(target + at),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at)));
  std::memcpy(target + at, source + at, bytes - at);
}
#endif

}  // namespace

void unpack_rows(uint8_t* target, size_t stride, const uint8_t* source, size_t row_bytes,
                 size_t rows, bool target_cached) {
#if defined(__SSE2__)
  if (!target_cached && row_bytes * rows >= kStreamFrom) {
    for (size_t y = 0; y < rows; ++y) stream_row(target + y * stride, source + y * row_bytes, row_bytes);
    _mm_sfence();  // the rows are in before the stage is handed back or a post reads them
    return;
  }
#endif
  if (row_bytes == stride) return static_cast<void>(std::memcpy(target, source, row_bytes * rows));
  for (size_t y = 0; y < rows; ++y) std::memcpy(target + y * stride, source + y * row_bytes, row_bytes);
}

bool Unpacker::count(std::atomic<uint64_t>& last_unpack, uint64_t bytes) {
  const uint64_t before = unpacked_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  const uint64_t last = last_unpack.exchange(before + bytes, std::memory_order_relaxed);
  // Two threads unpacking into one buffer can leave a mark past `before`.
  return last != 0 && before - std::min(before, last) <= kCachedWithin;
}

void Unpacker::unpack(std::atomic<uint64_t>& last_unpack, uint8_t* target, size_t stride,
                      const uint8_t* source, size_t row_bytes, size_t rows) {
  const bool cached = count(last_unpack, uint64_t{row_bytes} * rows);
  unpack_rows(target, stride, source, row_bytes, rows, cached);
}

}  // namespace zel::host
