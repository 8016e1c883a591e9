// One layer of a composed frame: a rectangle of a host buffer's pixels (the
// crop), turned and flipped, scaled onto a rectangle of the display (the
// frame) and blended over what lies below it. Nothing here knows the wire:
// the serving side fills these in from a guest's list once it has checked
// who holds each buffer.
#ifndef ZEL_HOST_COMPOSITION_LAYER_H
#define ZEL_HOST_COMPOSITION_LAYER_H

#include <cstdint>
#include <vector>

namespace zel::host {

// Edges in pixels, right and bottom exclusive.
struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int64_t width() const { return int64_t{right} - left; }
  int64_t height() const { return int64_t{bottom} - top; }
  bool empty() const { return right <= left || bottom <= top; }
  bool operator==(const Rect& other) const {
    return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
  }
};

enum class Blending : uint8_t {
  kNone,           // opaque: the layer's pixels replace what lies below
  kPremultiplied,  // colour already multiplied by alpha: src + dst * (1 - src alpha)
  kCoverage,       // colour not multiplied: src * src alpha + dst * (1 - src alpha)
};

// Applied to the cropped pixels in this order: the flips, then a quarter
// turn clockwise. 3 turns half way, 7 three quarters.
inline constexpr uint32_t kFlipHorizontal = 1;
inline constexpr uint32_t kFlipVertical = 2;
inline constexpr uint32_t kRotate90 = 4;
inline constexpr uint32_t kTransformBits = kFlipHorizontal | kFlipVertical | kRotate90;

// A crop's sides and a frame's distance from the display's origin are
// bounded so that the composer's 16.16 fixed-point sampling cannot overflow.
inline constexpr int32_t kMaxCropSide = 16384;
inline constexpr int32_t kMaxFrameCoordinate = 32767;

// The pixels a layer shows: rows packed without gaps, in one of the host's
// GL formats. Owned by the caller for the length of a composition.
struct LayerImage {
  const uint8_t* pixels = nullptr;
  int32_t width = 0, height = 0;
  uint32_t gl_format = 0, gl_type = 0;
};

struct Layer {
  uint64_t buffer = 0;  // which host buffer the image is
  LayerImage image;
  Rect crop;   // in the image's pixels
  Rect frame;  // on the display; may reach past it, and is clipped to it
  Blending blending = Blending::kNone;
  uint8_t plane_alpha = 255;  // multiplies the layer's alpha (its colour too, when premultiplied)
  uint32_t transform = 0;
  // The image's rectangles written since the composer last composed this
  // buffer, in its pixels; everything when `damage_whole`.
  std::vector<Rect> damage;
  bool damage_whole = false;
};

// What makes `layer` impossible to compose, or null: a format the host does
// not keep, a crop that is empty, leaves its image or is larger than
// kMaxCropSide, a frame that is empty or reaches beyond kMaxFrameCoordinate,
// a transform with bits beyond kTransformBits.
const char* layer_fault(const Layer& layer);

// Whether the layer hides everything below its frame.
bool layer_is_opaque(const Layer& layer);

}  // namespace zel::host

#endif
