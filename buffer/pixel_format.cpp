#include "pixel_format.h"

namespace {

constexpr std::uint32_t kGlRgba = 0x1908;
constexpr std::uint32_t kGlRgb = 0x1907;
constexpr std::uint32_t kGlUnsignedByte = 0x1401;
constexpr std::uint32_t kGlUnsignedShort565 = 0x8363;

// Indexed by format - 1. RGBX and BGRA reach the host as RGBA: nothing
// reorders or fills in bytes.
constexpr PixelFormat kFormats[] = {
    {4, kGlRgba, kGlUnsignedByte},      // 1 RGBA_8888
    {4, kGlRgba, kGlUnsignedByte},      // 2 RGBX_8888
    {3, kGlRgb, kGlUnsignedByte},       // 3 RGB_888
    {2, kGlRgb, kGlUnsignedShort565},   // 4 RGB_565
    {4, kGlRgba, kGlUnsignedByte},      // 5 BGRA_8888
};

}  // namespace

const PixelFormat* find_pixel_format(std::int32_t format) {
  // Unsigned, so that 0 and every negative value fall outside the table.
  const std::uint32_t index = static_cast<std::uint32_t>(format) - 1u;
  return index < sizeof kFormats / sizeof kFormats[0] ? &kFormats[index] : nullptr;
}
