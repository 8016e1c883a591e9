// How a buffer's region is sized and how a new handle is laid out.
#ifndef ZEL_BUFFER_BUFFER_LAYOUT_H
#define ZEL_BUFFER_BUFFER_LAYOUT_H

#include <cstdint>
#include <optional>

#include "client_buffer.h"

struct RegionSize {
  std::int32_t rowBytes;
  std::uint32_t size;  // header page plus the pixel rows, in whole pages
};

// The size rule: rows are width * bpp bytes with no padding; the pixel rows
// are present only for CPU usage (any bit of the low byte) and are rounded up
// to whole pages. Nothing when the result does not fit the handle's fields
// (negative sides, a row beyond 2^31 - 1 bytes, a region of 4 GiB or more).
std::optional<RegionSize> region_size(std::int32_t width, std::int32_t height,
                                      std::int32_t bytesPerPixel, std::int32_t usage);

// Whether the region of `buffer` holds all of its pixel rows.
bool has_pixel_rows(const ZelClientBuffer& buffer);

// The bytes a region must really hold for what the handle says of it: its
// `size`, and its pixel rows after the header page when its usage has a CPU
// bit.
std::uint64_t region_bytes_needed(const ZelClientBuffer& buffer);

// All zero, then the record's own address, the magic and no descriptor.
void init_client_buffer(ZelClientBuffer& buffer);

// The native-handle header: the descriptor counts only when it is above 0.
void finish_handle_header(ZelClientBuffer& buffer);

// The stride alloc reports, in pixels.
inline std::int32_t stride_in_pixels(const ZelClientBuffer& buffer) {
  return buffer.rowBytes / buffer.bpp;
}

#endif
