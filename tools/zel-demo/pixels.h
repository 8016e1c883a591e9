// Colours in the pixel formats the demo's processes draw in, and the
// conversion the compositor makes from each into the RGBA framebuffer.
#ifndef TOOLS_ZEL_DEMO_PIXELS_H
#define TOOLS_ZEL_DEMO_PIXELS_H

#include <cstdint>
#include <cstring>

#include "platform/gralloc_records.h"

namespace demo {

struct Rgb {
  std::uint8_t r, g, b;
};

inline int bytes_per_pixel(int format) {
  switch (format) {
    case HAL_PIXEL_FORMAT_RGB_565: return 2;
    case HAL_PIXEL_FORMAT_RGB_888: return 3;
    default: return 4;
  }
}

// Writes one pixel of `color` at `at` in `format`. RGBX and BGRA reach the
// host as RGBA, so they are drawn in RGBA byte order too.
inline void put_pixel(std::uint8_t* at, int format, Rgb color) {
  switch (format) {
    case HAL_PIXEL_FORMAT_RGB_565: {
      const std::uint16_t packed =
          std::uint16_t((color.r >> 3) << 11 | (color.g >> 2) << 5 | (color.b >> 3));
      std::memcpy(at, &packed, 2);
      break;
    }
    case HAL_PIXEL_FORMAT_RGB_888:
      at[0] = color.r, at[1] = color.g, at[2] = color.b;
      break;
    default:
      at[0] = color.r, at[1] = color.g, at[2] = color.b, at[3] = 0xFF;
  }
}

inline Rgb get_pixel(const std::uint8_t* at, int format) {
  switch (format) {
    case HAL_PIXEL_FORMAT_RGB_565: {
      std::uint16_t packed;
      std::memcpy(&packed, at, 2);
      const int r = packed >> 11, g = (packed >> 5) & 0x3F, b = packed & 0x1F;
      return {std::uint8_t(r << 3 | r >> 2), std::uint8_t(g << 2 | g >> 4), std::uint8_t(b << 3 | b >> 2)};
    }
    default:
      return {at[0], at[1], at[2]};
  }
}

}  // namespace demo

#endif
