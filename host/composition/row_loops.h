// Row loops for what pixman has no fast path for: RGB 565 and RGB 888
// widened into the composed frame's RGBX (pixman's general path fetches,
// converts and stores them pixel by pixel), and RGBA blended in one pass
// over a colour (pixman would need the colour filled first). Each picks AVX2
// when the processor has it, SSE2 or plain code otherwise.
#ifndef ZEL_HOST_COMPOSITION_ROW_LOOPS_H
#define ZEL_HOST_COMPOSITION_ROW_LOOPS_H

#include <cstddef>
#include <cstdint>

namespace zel::host::rows {

// `height` rows of `width` pixels each: a box of a source and of the frame.
struct Rows {
  const uint8_t* source;
  size_t source_stride;  // bytes from one row to the next
  uint8_t* target;
  size_t target_stride;
  int32_t width, height;
  uint32_t color;  // over_color's: bytes R, G, B, X in memory order
};

// Four-byte pixels copied as they are.
void copy_rgbx(const Rows& rows);
// `count` pixels of RGB 565 (little-endian, red in the top five bits) into
// RGBX (bytes R, G, B, 255), each channel widened by repeating its top
// bits, so that full intensity stays full.
void rgb565_to_rgbx(const Rows& rows);
void rgb565_to_rgbx(const uint8_t* source, uint8_t* target, int32_t count);
// Pixels of bytes R, G, B into RGBX.
void rgb888_to_rgbx(const Rows& rows);
void rgb888_to_rgbx(const uint8_t* source, uint8_t* target, int32_t count);
// Premultiplied RGBA pixels blended over the RGBX pixels of the target
// (OVER: src + dst * (1 - src alpha), each product rounded as pixman
// rounds), or over `rows.color` in one pass, as when only the background
// lies below.
void over_rgbx(const Rows& rows);
void over_color(const Rows& rows);
// `count` RGBA pixels with colour not multiplied by alpha into premultiplied
// ones, each product rounded to the nearest eighth bit as pixman rounds.
void premultiply_rgba(const uint8_t* source, uint8_t* target, int32_t count);
// `count` pixels of `rgbx` (bytes R, G, B, X in memory order).
void fill_rgbx(uint8_t* target, uint32_t rgbx, int32_t count);

}  // namespace zel::host::rows

#endif
