#include "frame.h"

#include <cstring>

#include "zel_protocol.h"

namespace zel::host {

namespace {

constexpr size_t kFramePadding = 64;

}  // namespace

bool convert_to_frame(const uint8_t* pixels, int32_t width, int32_t height, uint32_t gl_format,
                      uint32_t gl_type, Frame& frame) {
  const uint32_t bpp = wire::bytes_per_pixel(gl_format, gl_type);
  uint64_t count = 0;
  if (bpp == 0 || !wire::rectangle_bytes(width, height, 1, &count)) return false;
  frame.width = width;
  frame.height = height;
  // The recording's scaler reads its source in vector-wide loads, past the
  // last row's end: room for them lies behind the rows (which faulted where
  // the rows ended on a page's end).
  frame.rgb.reserve(count * 3 + kFramePadding);
  frame.rgb.resize(count * 3);
  uint8_t* out = frame.rgb.data();
  if (bpp == 3) {
    std::memcpy(out, pixels, count * 3);
  } else if (bpp == 4) {
    for (uint64_t i = 0; i < count; ++i, pixels += 4, out += 3) {
      out[0] = pixels[0];
      out[1] = pixels[1];
      out[2] = pixels[2];
    }
  } else {
    for (uint64_t i = 0; i < count; ++i, pixels += 2, out += 3) {
      const unsigned value = pixels[0] | (unsigned{pixels[1]} << 8);
      const unsigned r = (value >> 11) & 0x1F, g = (value >> 5) & 0x3F, b = value & 0x1F;
      out[0] = static_cast<uint8_t>((r << 3) | (r >> 2));
      out[1] = static_cast<uint8_t>((g << 2) | (g >> 4));
      out[2] = static_cast<uint8_t>((b << 3) | (b >> 2));
    }
  }
  return true;
}

}  // namespace zel::host
