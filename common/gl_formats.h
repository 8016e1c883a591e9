// The GL pixel formats and types a buffer can have: the module picks them for
// each of its pixel formats, and the host keeps its buffers in them.
#ifndef ZEL_COMMON_GL_FORMATS_H
#define ZEL_COMMON_GL_FORMATS_H

#include <cstdint>

namespace zel {

inline constexpr std::uint32_t kGlRgba = 0x1908;
inline constexpr std::uint32_t kGlRgb = 0x1907;
inline constexpr std::uint32_t kGlUnsignedByte = 0x1401;
inline constexpr std::uint32_t kGlUnsignedShort565 = 0x8363;

// Bytes per pixel of a format and type pair, 0 for every other pair.
inline constexpr std::uint32_t gl_bytes_per_pixel(std::uint32_t gl_format, std::uint32_t gl_type) {
  if (gl_format == kGlRgba && gl_type == kGlUnsignedByte) return 4;
  if (gl_format == kGlRgb && gl_type == kGlUnsignedByte) return 3;
  if (gl_format == kGlRgb && gl_type == kGlUnsignedShort565) return 2;
  return 0;
}

}  // namespace zel

#endif
