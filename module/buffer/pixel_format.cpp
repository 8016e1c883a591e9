#include "pixel_format.h"

#include "gl_formats.h"

namespace {

using zel::kGlRgb;
using zel::kGlRgba;
using zel::kGlUnsignedByte;
using zel::kGlUnsignedShort565;

// Indexed by format - 1. RGBX and BGRA reach the host as RGBA: nothing
// reorders or fills in bytes.
constexpr PixelFormat kFormats[] = {
    {4, kGlRgba, kGlUnsignedByte},      // 1 RGBA_8888
    {4, kGlRgba, kGlUnsignedByte},      // 2 RGBX_8888
    {3, kGlRgb, kGlUnsignedByte},       // 3 RGB_888
    {2, kGlRgb, kGlUnsignedShort565},   // 4 RGB_565
    {4, kGlRgba, kGlUnsignedByte},      // 5 BGRA_8888
};

// The host sizes its buffers by the same GL rule.
constexpr bool agrees_with_gl(const PixelFormat& row) {
  return zel::gl_bytes_per_pixel(row.glFormat, row.glType) == std::uint32_t(row.bytesPerPixel);
}
static_assert(agrees_with_gl(kFormats[0]) && agrees_with_gl(kFormats[1]) &&
              agrees_with_gl(kFormats[2]) && agrees_with_gl(kFormats[3]) &&
              agrees_with_gl(kFormats[4]));

}  // namespace

const PixelFormat* find_pixel_format(std::int32_t format) {
  // Unsigned, so that 0 and every negative value fall outside the table.
  const std::uint32_t index = static_cast<std::uint32_t>(format) - 1u;
  return index < sizeof kFormats / sizeof kFormats[0] ? &kFormats[index] : nullptr;
}
