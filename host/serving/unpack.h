// Copying a staged rectangle's packed rows into a host buffer.
#ifndef ZEL_HOST_UNPACK_H
#define ZEL_HOST_UNPACK_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zel::host {

// `rows` rows of `row_bytes` each, packed at `source`, to rows `stride`
// bytes apart at `target`; large copies bypass the cache when
// `target_cached` is false.
void unpack_rows(uint8_t* target, size_t stride, const uint8_t* source, size_t row_bytes,
                 size_t rows, bool target_cached);

// Unpacks staged rectangles, telling whether a buffer's rows are likely
// still cached by how many bytes were unpacked into all buffers since its
// own last unpack: stores that bypass the cache save reading rows that are
// not there, and cost a rewrite from memory of rows that are.
class Unpacker {
 public:
  // `last_unpack` is the buffer's own mark, 0 when nothing was unpacked
  // into it yet.
  void unpack(std::atomic<uint64_t>& last_unpack, uint8_t* target, size_t stride,
              const uint8_t* source, size_t row_bytes, size_t rows);
  // Counts `bytes` about to be unpacked into a buffer, for a rectangle
  // unpacked in parts: whether its rows are likely still cached.
  bool count(std::atomic<uint64_t>& last_unpack, uint64_t bytes);

 private:
  std::atomic<uint64_t> unpacked_bytes_{1};  // from 1: a mark of 0 is never
};

}  // namespace zel::host

#endif
