/*
 * Judges a layer from its description alone, without reading a pixel: the first check that fails
 * supplies the message, a string literal the caller need not free.
 */
#include "layer.h"

#include "gl_formats.h"

namespace zel::host {

const char* layer_fault(const Layer& layer) {
  const LayerImage& image = layer.image;
  if (gl_bytes_per_pixel(image.gl_format, image.gl_type) == 0)
    return "a pixel format the host does not keep";
  const Rect& crop = layer.crop;
  if (crop.empty() || crop.left < 0 || crop.top < 0 || crop.right > image.width ||
      crop.bottom > image.height || crop.width() > kMaxCropSide || crop.height() > kMaxCropSide)
    return "a source crop that is empty or leaves its buffer";
  const Rect& frame = layer.frame;
  // Non-empty already puts left below right and top below bottom, so one bound per edge is enough;
  // -32767 to 32767 passes, 65534 pixels wide.
  if (frame.empty() || frame.left < -kMaxFrameCoordinate || frame.top < -kMaxFrameCoordinate ||
      frame.right > kMaxFrameCoordinate || frame.bottom > kMaxFrameCoordinate)
    return "a display frame that is empty or out of range";
  if ((layer.transform & ~kTransformBits) != 0) return "an unknown transform";
  return nullptr;
}

bool layer_is_opaque(const Layer& layer) {
  // With kNone even a plane alpha of 128 counts as opaque. A blended RGBA layer never does, though
  // all its pixels may have alpha 255.
  return layer.blending == Blending::kNone ||
         (layer.image.gl_format != kGlRgba && layer.plane_alpha == 255);
}

}  // namespace zel::host
