// A presented frame: opaque 8-bit RGB rows, converted from a host buffer.
#ifndef ZEL_HOST_FRAME_H
#define ZEL_HOST_FRAME_H

#include <cstdint>
#include <vector>

namespace zel::host {

struct Frame {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3 bytes, top row first
};

// Converts `width` x `height` packed pixels of a format the host keeps into
// `frame`. Alpha is dropped: a display shows opaque pixels. RGB 565 is
// little-endian with red in the top five bits; each channel is widened by
// repeating its top bits, so that full intensity stays full.
// Returns false for a format the host does not keep.
bool convert_to_frame(const uint8_t* pixels, int32_t width, int32_t height, uint32_t gl_format,
                      uint32_t gl_type, Frame& frame);

}  // namespace zel::host

#endif
