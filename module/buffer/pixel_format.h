// The formats alloc accepts: Android pixel format to bytes per pixel and the
// GL format and type of the host buffer.
#ifndef ZEL_BUFFER_PIXEL_FORMAT_H
#define ZEL_BUFFER_PIXEL_FORMAT_H

#include <cstdint>

struct PixelFormat {
  std::int32_t bytesPerPixel;
  std::uint32_t glFormat;
  std::uint32_t glType;
};

// The row for `format`, or null for a format alloc refuses.
const PixelFormat* find_pixel_format(std::int32_t format);

#endif
