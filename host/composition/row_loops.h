// Row loops for what pixman has no fast path for: RGB 565 and RGB 888
// widened into the composed frame's RGBX (pixman's general path fetches,
// converts and stores them pixel by pixel), and RGBA blended in one pass
// over a colour (pixman would need the colour filled first). Each picks AVX2
// when the processor has it, SSE2 or plain code otherwise.
#ifndef ZEL_HOST_COMPOSITION_ROW_LOOPS_H
#define ZEL_HOST_COMPOSITION_ROW_LOOPS_H

#include <cstdint>

namespace zel::host::rows {

// `count` pixels of RGB 565 (little-endian, red in the top five bits) into
// RGBX (bytes R, G, B, 255), each channel widened by repeating its top
// bits, so that full intensity stays full.
void rgb565_to_rgbx(const uint8_t* source, uint8_t* target, int32_t count);
// `count` pixels of bytes R, G, B into RGBX.
void rgb888_to_rgbx(const uint8_t* source, uint8_t* target, int32_t count);
// `count` premultiplied RGBA pixels blended over the RGBX pixels at
// `target` (OVER: src + dst * (1 - src alpha), each product rounded as
// pixman rounds), or over `under` (bytes R, G, B, X) in one pass, as when
// only the background lies below.
void over_rgbx(const uint8_t* source, uint8_t* target, int32_t count);
void over_color(const uint8_t* source, uint32_t under, uint8_t* target, int32_t count);
// `count` RGBA pixels with colour not multiplied by alpha into premultiplied
// ones, each product rounded to the nearest eighth bit as pixman rounds.
void premultiply_rgba(const uint8_t* source, uint8_t* target, int32_t count);
// `count` pixels of `rgbx` (bytes R, G, B, X in memory order).
void fill_rgbx(uint8_t* target, uint32_t rgbx, int32_t count);

}  // namespace zel::host::rows

#endif
