// Colours in the pixel formats the demo's processes draw in, and the
// conversion the compositor makes from each into the RGBA framebuffer.
#ifndef TOOLS_ZEL_DEMO_PIXELS_H
#define TOOLS_ZEL_DEMO_PIXELS_H

#include <cstdint>
#include <cstring>

#include <system/graphics.h>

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

// Converts `count` pixels of `format` to RGBA, a row at a time: one loop per
// format, so the compiler can keep the loop tight.
inline void convert_row_to_rgba(const std::uint8_t* source, int format, std::uint8_t* target,
                                int count) {
  switch (format) {
    case HAL_PIXEL_FORMAT_RGB_565:
      for (int x = 0; x < count; ++x) {
        std::uint16_t packed;
        std::memcpy(&packed, source + 2 * x, 2);
        const std::uint32_t r = packed >> 11, g = (packed >> 5) & 0x3F, b = packed & 0x1F;
        const std::uint32_t rgba = (r << 3 | r >> 2) | (g << 2 | g >> 4) << 8 |
                                   (b << 3 | b >> 2) << 16 | 0xFF000000u;
        std::memcpy(target + 4 * x, &rgba, 4);
      }
      break;
    case HAL_PIXEL_FORMAT_RGB_888:
      for (int x = 0; x < count; ++x) {
        const std::uint8_t* p = source + 3 * x;
        const std::uint32_t rgba = p[0] | p[1] << 8 | p[2] << 16 | 0xFF000000u;
        std::memcpy(target + 4 * x, &rgba, 4);
      }
      break;
    default:
      std::memcpy(target, source, std::size_t(count) * 4);
  }
}

}  // namespace demo

#endif
