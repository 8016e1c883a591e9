// A frame composed pixel by pixel, the plain way, for tests to hold the
// host's composer to: each layer's crop flipped, then turned, as pictures,
// sampled at the nearest pixel and blended with 8-bit products rounded as
// pixman rounds them.
#ifndef ZEL_TESTS_REFERENCE_COMPOSITION_H
#define ZEL_TESTS_REFERENCE_COMPOSITION_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "gl_formats.h"
#include "layer.h"

namespace zel::test {

struct Rgba {
  uint32_t r, g, b, a;
};

inline Rgba pixel_of(const host::LayerImage& image, int32_t x, int32_t y) {
  const uint32_t bpp = gl_bytes_per_pixel(image.gl_format, image.gl_type);
  const uint8_t* p = image.pixels + (size_t(y) * image.width + x) * bpp;
  if (bpp == 4) return {p[0], p[1], p[2], p[3]};
  if (bpp == 3) return {p[0], p[1], p[2], 255};
  const uint32_t v = p[0] | p[1] << 8, r = v >> 11, g = (v >> 5) & 63, b = v & 31;
  return {r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2, 255};
}

inline uint32_t multiply(uint32_t a, uint32_t b) { return (a * b + 127) / 255; }

// What a layer shows at frame-local pixel (u, v): the nearest pixel, ties
// to the lower one.
inline Rgba sample(const host::Layer& layer, int64_t u, int64_t v) {
  const int64_t cw = layer.crop.width(), ch = layer.crop.height();
  const bool turned = layer.transform & host::kRotate90;
  const int64_t tw = turned ? ch : cw, th = turned ? cw : ch;
  const int64_t fw = layer.frame.width(), fh = layer.frame.height();
  const int64_t tx = ((2 * u + 1) * tw - 1) / (2 * fw), ty = ((2 * v + 1) * th - 1) / (2 * fh);
  // Turned picture (tx, ty) came from flipped picture (ty, ch - 1 - tx).
  int64_t x = tx, y = ty;
  if (turned) x = ty, y = ch - 1 - tx;
  if (layer.transform & host::kFlipHorizontal) x = cw - 1 - x;
  if (layer.transform & host::kFlipVertical) y = ch - 1 - y;
  return pixel_of(layer.image, int32_t(layer.crop.left + x), int32_t(layer.crop.top + y));
}

// RGB rows of a `width` x `height` display: `background` (R, G, B), then
// the layers, bottom first.
inline std::vector<uint8_t> reference_frame(int32_t width, int32_t height, Rgba background,
                                            const std::vector<host::Layer>& layers) {
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (size_t i = 0; i < rgb.size(); i += 3)
    rgb[i] = uint8_t(background.r), rgb[i + 1] = uint8_t(background.g), rgb[i + 2] = uint8_t(background.b);
  for (const host::Layer& layer : layers) {
    for (int32_t y = std::max(0, layer.frame.top); y < std::min(height, layer.frame.bottom); ++y)
      for (int32_t x = std::max(0, layer.frame.left); x < std::min(width, layer.frame.right); ++x) {
        Rgba s = sample(layer, x - layer.frame.left, y - layer.frame.top);
        uint8_t* d = &rgb[(size_t(y) * width + x) * 3];
        if (layer.blending == host::Blending::kNone) {
          d[0] = uint8_t(s.r), d[1] = uint8_t(s.g), d[2] = uint8_t(s.b);
          continue;
        }
        if (layer.blending == host::Blending::kCoverage)
          s = {multiply(s.r, s.a), multiply(s.g, s.a), multiply(s.b, s.a), s.a};
        const uint32_t pa = layer.plane_alpha;
        s = {multiply(s.r, pa), multiply(s.g, pa), multiply(s.b, pa), multiply(s.a, pa)};
        const uint32_t c[3] = {s.r, s.g, s.b};
        for (int k = 0; k < 3; ++k) d[k] = uint8_t(std::min(255u, c[k] + multiply(d[k], 255 - s.a)));
      }
  }
  return rgb;
}

}  // namespace zel::test

#endif
