#include "composer.h"

#include <pixman.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "gl_formats.h"
#include "row_loops.h"

namespace zel::host {

namespace {

// Frames of damage kept: an image last composed further back is redrawn whole.
constexpr size_t kHistory = 4;
// Images beyond which a composition waits for the outputs to let one go:
// one being composed, one the outputs were handed last, one they read.
constexpr size_t kMaxImages = 4;
constexpr size_t kHugePage = size_t{2} << 20;

uint32_t bytes_per_pixel(const LayerImage& image) {
  return gl_bytes_per_pixel(image.gl_format, image.gl_type);
}

// Where the cropped pixels go once flipped and turned, before scaling:
// crop-local rectangles (x1, y1, x2, y2) to the turned crop's, and its size.
struct Turn {
  int64_t crop_width, crop_height;
  uint32_t transform;
  int64_t turned_width() const { return transform & kRotate90 ? crop_height : crop_width; }
  int64_t turned_height() const { return transform & kRotate90 ? crop_width : crop_height; }
  void apply(int64_t& x1, int64_t& y1, int64_t& x2, int64_t& y2) const {
    if (transform & kFlipHorizontal) x1 = crop_width - x1, x2 = crop_width - x2, std::swap(x1, x2);
    if (transform & kFlipVertical) y1 = crop_height - y1, y2 = crop_height - y2, std::swap(y1, y2);
    if (transform & kRotate90) {
      // A quarter turn clockwise: (x, y) goes to (height - y, x).
      const int64_t nx1 = crop_height - y2, nx2 = crop_height - y1;
      y1 = x1, y2 = x2, x1 = nx1, x2 = nx2;
    }
  }
};

Turn turn_of(const Layer& layer) {
  return {layer.crop.width(), layer.crop.height(), layer.transform};
}

bool is_straight(const Layer& layer) {
  return layer.transform == 0 && layer.crop.width() == layer.frame.width() &&
         layer.crop.height() == layer.frame.height();
}

int32_t clamp_coordinate(int64_t value) {
  return int32_t(std::clamp<int64_t>(value, -4 * int64_t{kMaxFrameCoordinate},
                                     4 * int64_t{kMaxFrameCoordinate}));
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// The display pixels that rectangle `written` of a layer's image reaches.
Rect display_rect_of(const Layer& layer, const Rect& written) {
  const Rect& crop = layer.crop;
  int64_t x1 = std::max(written.left, crop.left) - int64_t{crop.left};
  int64_t y1 = std::max(written.top, crop.top) - int64_t{crop.top};
  int64_t x2 = std::min(written.right, crop.right) - int64_t{crop.left};
  int64_t y2 = std::min(written.bottom, crop.bottom) - int64_t{crop.top};
  if (x2 <= x1 || y2 <= y1) return {};
  const Turn turn = turn_of(layer);
  turn.apply(x1, y1, x2, y2);
  const int64_t fw = layer.frame.width(), fh = layer.frame.height();
  const int64_t tw = turn.turned_width(), th = turn.turned_height();
  if (fw != tw || fh != th) {
    // Nearest sampling may take a pixel from either side of an edge.
    x1 = floor_div(x1 * fw, tw) - 1, x2 = ceil_div(x2 * fw, tw) + 1;
    y1 = floor_div(y1 * fh, th) - 1, y2 = ceil_div(y2 * fh, th) + 1;
  }
  return {clamp_coordinate(layer.frame.left + x1), clamp_coordinate(layer.frame.top + y1),
          clamp_coordinate(layer.frame.left + x2), clamp_coordinate(layer.frame.top + y2)};
}

// Pairs with the release of the last other holder's reference, which
// use_count() reads relaxed: what that holder read of the image is done
// before the image is drawn into. (ThreadSanitizer refuses fences.)
void acquire_released_image() {
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

}  // namespace

class Composer::Region {
 public:
  Region() { pixman_region32_init(&region_); }
  explicit Region(const Rect& rect) {
    pixman_region32_init(&region_);
    add(rect);
  }
  Region(const Region& other) {
    pixman_region32_init(&region_);
    pixman_region32_copy(&region_, &other.region_);
  }
  Region& operator=(const Region& other) {
    if (this != &other) pixman_region32_copy(&region_, &other.region_);
    return *this;
  }
  ~Region() { pixman_region32_fini(&region_); }

  void add(const Rect& rect) {
    if (!rect.empty())
      pixman_region32_union_rect(&region_, &region_, rect.left, rect.top, uint32_t(rect.width()),
                                 uint32_t(rect.height()));
  }
  void add(const Region& other) { pixman_region32_union(&region_, &region_, &other.region_); }
  void intersect(const Rect& rect) {
    pixman_region32_intersect_rect(&region_, &region_, rect.left, rect.top,
                                   uint32_t(std::max<int64_t>(rect.width(), 0)),
                                   uint32_t(std::max<int64_t>(rect.height(), 0)));
  }
  void subtract(const Region& other) { pixman_region32_subtract(&region_, &region_, &other.region_); }
  bool empty() const { return !pixman_region32_not_empty(&region_); }
  const pixman_box32_t* boxes(int& count) const {
    return pixman_region32_rectangles(&region_, &count);
  }
  pixman_box32_t extents() const { return *pixman_region32_extents(&region_); }
  pixman_region32_t* raw() { return &region_; }

 private:
  // pixman's readers take a non-const region though they only read it.
  mutable pixman_region32_t region_;
};

struct Composer::Image {
  std::shared_ptr<SharedMapping> pixels;
  pixman_image_t* target = nullptr;
  uint64_t sequence = 0;  // the frame it holds, 0 for none yet
  ~Image() {
    if (target != nullptr) pixman_image_unref(target);
  }
};

bool Composer::Drawn::operator==(const Drawn& other) const {
  return buffer == other.buffer && pixels == other.pixels && image_width == other.image_width &&
         image_height == other.image_height && gl_format == other.gl_format &&
         gl_type == other.gl_type && crop == other.crop && frame == other.frame &&
         blending == other.blending && plane_alpha == other.plane_alpha &&
         transform == other.transform;
}

Composer::Drawn Composer::drawn_of(const Layer& layer) {
  return {layer.buffer,      layer.image.pixels, layer.image.width, layer.image.height,
          layer.image.gl_format, layer.image.gl_type, layer.crop, layer.frame,
          layer.blending,    layer.plane_alpha,  layer.transform};
}

Composer::Composer(int32_t width, int32_t height, uint32_t background)
    : width_(width), height_(height), background_(background) {
  for (size_t i = 0; i < kHistory; ++i) history_.push_back(std::make_unique<Region>());
}

Composer::~Composer() = default;

Composer::Image* Composer::free_image() {
  // The current image when nobody reads it: only the new damage to draw.
  if (current_ != nullptr && current_->pixels.use_count() == 1) {
    acquire_released_image();
    return current_;
  }
  Image* best = nullptr;
  for (auto& image : images_)
    if (image->pixels.use_count() == 1 && (best == nullptr || image->sequence > best->sequence))
      best = image.get();
  if (best != nullptr) acquire_released_image();
  if (best != nullptr || images_.size() >= kMaxImages) return best;
  // In whole huge pages where the system gives them: a frame's damage is
  // often columns, a row per 4 KiB page otherwise, more pages than the TLB
  // holds. Only a hint; without it the pages are small.
  const size_t bytes = (size_t(width_) * size_t(height_) * 4 + kHugePage - 1) / kHugePage * kHugePage;
  Result<SharedMapping> mapping =
      SharedMapping::map(UniqueFd(), bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  if (!mapping.ok()) return nullptr;
  madvise(mapping->data(), bytes, MADV_HUGEPAGE);
  auto image = std::make_unique<Image>();
  image->pixels = std::make_shared<SharedMapping>(std::move(*mapping));
  image->target = pixman_image_create_bits_no_clear(
      PIXMAN_x8b8g8r8, width_, height_, reinterpret_cast<uint32_t*>(image->pixels->data()),
      width_ * 4);
  if (image->target == nullptr) return nullptr;
  images_.push_back(std::move(image));
  return images_.back().get();
}

bool Composer::same_place(const Drawn& a, const Drawn& b) {
  return a.image_width == b.image_width && a.image_height == b.image_height &&
         a.gl_format == b.gl_format && a.gl_type == b.gl_type && a.crop == b.crop &&
         a.frame == b.frame && a.blending == b.blending && a.plane_alpha == b.plane_alpha &&
         a.transform == b.transform;
}

bool Composer::back_in_turn(size_t place, const Layer& layer) const {
  const auto drawn = std::find_if(drawn_buffers_.begin(), drawn_buffers_.end(),
                                  [&](const auto& entry) { return entry.first == layer.buffer; });
  return drawn != drawn_buffers_.end() && drawn->second.place == place &&
         drawn->second.pixels == layer.image.pixels;
}

void Composer::damage_since_last(const std::vector<Layer>& layers, Region& damage) const {
  const Rect display{0, 0, width_, height_};
  if (sequence_ == 0 || whole_next_) {
    damage.add(display);
    return;
  }
  for (size_t i = 0; i < std::max(layers.size(), last_.size()); ++i) {
    if (i < layers.size() && i < last_.size()) {
      const Layer& layer = layers[i];
      const Drawn now = drawn_of(layer);
      if (now == last_[i] || (same_place(now, last_[i]) && back_in_turn(i, layer))) {
        if (layer.damage_whole) damage.add(layer.frame);
        else
          for (const Rect& written : layer.damage) damage.add(display_rect_of(layer, written));
        continue;
      }
    }
    if (i < last_.size()) damage.add(last_[i].frame);
    if (i < layers.size()) damage.add(layers[i].frame);
  }
  damage.intersect(display);
}

ComposedFrame Composer::compose(const std::vector<Layer>& layers) {
  Region damage;
  damage_since_last(layers, damage);
  Image* image = free_image();
  if (image == nullptr) {
    // The buffers' damage was taken for nothing: start afresh next time.
    whole_next_ = true;
    drawn_buffers_.clear();
    return {};
  }
  whole_next_ = false;
  ++sequence_;
  *history_[sequence_ % kHistory] = damage;
  Region area = damage;
  if (image->sequence == 0 || sequence_ - image->sequence > kHistory) {
    area = Region(Rect{0, 0, width_, height_});
  } else {
    for (uint64_t s = image->sequence + 1; s < sequence_; ++s) area.add(*history_[s % kHistory]);
  }
  redraw(layers, area, *image);
  image->sequence = sequence_;
  current_ = image;
  last_.clear();
  for (const Layer& layer : layers) last_.push_back(drawn_of(layer));
  for (size_t i = 0; i < layers.size(); ++i) {
    LastDrawn drawn{i, sequence_, layers[i].image.pixels};
    auto entry = std::find_if(drawn_buffers_.begin(), drawn_buffers_.end(),
                              [&](const auto& e) { return e.first == layers[i].buffer; });
    if (entry != drawn_buffers_.end()) entry->second = drawn;
    else drawn_buffers_.emplace_back(layers[i].buffer, drawn);
  }
  // Buffers not drawn within the kept frames can no longer be followed.
  drawn_buffers_.erase(std::remove_if(drawn_buffers_.begin(), drawn_buffers_.end(),
                                      [&](const auto& e) { return sequence_ - e.second.sequence >= kHistory; }),
                       drawn_buffers_.end());

  ComposedFrame frame;
  frame.pixels = image->pixels;
  frame.width = width_;
  frame.height = height_;
  int count = 0;
  const pixman_box32_t* boxes = damage.boxes(count);
  for (int i = 0; i < count; ++i)
    frame.damage.push_back({boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2});
  return frame;
}

namespace {

// Premultiplied RGBA at its own size with no plane alpha: blended by our
// row loop, which pixman has no one-pass form of over a colour.
bool blended_by_row_loop(const Layer& layer) {
  return is_straight(layer) && layer.image.gl_format == kGlRgba &&
         layer.blending == Blending::kPremultiplied && layer.plane_alpha == 255;
}

// Calls `loop(rows)` for each box of `region`, which lies within the frame
// of `layer`, a layer at its own size.
template <typename Loop>
void for_each_box(const Layer& layer, const pixman_box32_t* boxes, int count, uint8_t* target,
                  int32_t target_width, uint32_t color, Loop loop) {
  const LayerImage& source = layer.image;
  const size_t bpp = bytes_per_pixel(source);
  const size_t source_stride = size_t(source.width) * bpp;
  const size_t target_stride = size_t(target_width) * 4;
  for (int i = 0; i < count; ++i) {
    const pixman_box32_t& box = boxes[i];
    const size_t source_x = size_t(box.x1 - layer.frame.left + layer.crop.left);
    loop(rows::Rows{source.pixels + size_t(box.y1 - layer.frame.top + layer.crop.top) * source_stride +
                        source_x * bpp,
                    source_stride, target + size_t(box.y1) * target_stride + size_t(box.x1) * 4,
                    target_stride, box.x2 - box.x1, box.y2 - box.y1, color});
  }
}

}  // namespace

void Composer::redraw(const std::vector<Layer>& layers, const Region& area, Image& image) {
  if (area.empty()) return;
  // From the top down: what each layer shows is what no opaque layer above
  // it hides.
  std::vector<Region> visible(layers.size());
  Region covered;
  for (size_t i = layers.size(); i-- > 0;) {
    visible[i] = area;
    visible[i].intersect(layers[i].frame);
    visible[i].subtract(covered);
    if (layer_is_opaque(layers[i])) covered.add(layers[i].frame);
  }
  Region background = area;
  background.subtract(covered);
  // Where a layer our row loop blends has only the background below it, it
  // is blended over the colour in one pass instead of over a fill.
  std::vector<Region> on_background(layers.size());
  Region below;
  for (size_t i = 0; i < layers.size(); ++i) {
    if (blended_by_row_loop(layers[i])) {
      on_background[i] = visible[i];
      on_background[i].subtract(below);
      background.subtract(on_background[i]);
    }
    below.add(visible[i]);
  }
  int count = 0;
  const pixman_box32_t* boxes = background.boxes(count);
  uint8_t* target = image.pixels->data();
  for (int i = 0; i < count; ++i)
    for (int32_t y = boxes[i].y1; y < boxes[i].y2; ++y)
      rows::fill_rgbx(target + (size_t(y) * size_t(width_) + size_t(boxes[i].x1)) * 4, background_,
                      boxes[i].x2 - boxes[i].x1);
  for (size_t i = 0; i < layers.size(); ++i)
    if (!visible[i].empty()) draw_layer(layers[i], visible[i], on_background[i], image);
}

void Composer::draw_layer(const Layer& layer, const Region& visible, const Region& on_background,
                          Image& image) {
  uint8_t* target = image.pixels->data();
  int count = 0;
  if (is_straight(layer) && layer_is_opaque(layer)) {
    // An opaque layer at its own size: row copies, with no per-pixel blending.
    const pixman_box32_t* boxes = visible.boxes(count);
    const uint32_t bpp = bytes_per_pixel(layer.image);
    for_each_box(layer, boxes, count, target, width_, 0, [bpp](const rows::Rows& box) {
      if (bpp == 3) return rows::rgb888_to_rgbx(box);
      if (bpp == 2) return rows::rgb565_to_rgbx(box);
      rows::copy_rgbx(box);
    });
    return;
  }
  if (blended_by_row_loop(layer)) {
    Region over_layers = visible;
    over_layers.subtract(on_background);
    const pixman_box32_t* boxes = over_layers.boxes(count);
    for_each_box(layer, boxes, count, target, width_, 0,
                 [](const rows::Rows& box) { rows::over_rgbx(box); });
    boxes = on_background.boxes(count);
    for_each_box(layer, boxes, count, target, width_, background_,
                 [](const rows::Rows& box) { rows::over_color(box); });
    return;
  }
  draw_with_pixman(layer, visible, image);
}

void Composer::draw_with_pixman(const Layer& layer, const Region& visible, Image& image) {
  const LayerImage& source = layer.image;
  const pixman_box32_t extents = visible.extents();
  const Turn turn = turn_of(layer);
  const int64_t fw = layer.frame.width(), fh = layer.frame.height();
  const int64_t tw = turn.turned_width(), th = turn.turned_height();

  // Display pixels relative to the extents' corner, to the crop's pixels:
  // into the frame, unscaled, turned back, flipped back.
  pixman_f_transform to_crop, step;
  pixman_f_transform_init_translate(&to_crop, extents.x1 - layer.frame.left,
                                    extents.y1 - layer.frame.top);
  pixman_f_transform_init_scale(&step, double(tw) / double(fw), double(th) / double(fh));
  pixman_f_transform_multiply(&to_crop, &step, &to_crop);
  if (layer.transform & kRotate90) {
    // Back from (height - y, x) to (x, y).
    pixman_f_transform_init_identity(&step);
    step.m[0][0] = 0, step.m[0][1] = 1, step.m[0][2] = 0;
    step.m[1][0] = -1, step.m[1][1] = 0, step.m[1][2] = double(turn.crop_height);
    pixman_f_transform_multiply(&to_crop, &step, &to_crop);
  }
  if (layer.transform & (kFlipHorizontal | kFlipVertical)) {
    pixman_f_transform_init_identity(&step);
    if (layer.transform & kFlipHorizontal) step.m[0][0] = -1, step.m[0][2] = double(turn.crop_width);
    if (layer.transform & kFlipVertical) step.m[1][1] = -1, step.m[1][2] = double(turn.crop_height);
    pixman_f_transform_multiply(&to_crop, &step, &to_crop);
  }

  // The part of the crop the visible pixels sample, with a pixel to spare
  // on each side for the sampling's rounding: all that is read, and all that
  // a conversion converts.
  double low_x = 1e18, low_y = 1e18, high_x = -1e18, high_y = -1e18;
  for (const double corner_x : {0.0, double(extents.x2 - extents.x1)})
    for (const double corner_y : {0.0, double(extents.y2 - extents.y1)}) {
      pixman_f_vector point{{corner_x, corner_y, 1}};
      pixman_f_transform_point_3d(&to_crop, &point);
      low_x = std::min(low_x, point.v[0]), high_x = std::max(high_x, point.v[0]);
      low_y = std::min(low_y, point.v[1]), high_y = std::max(high_y, point.v[1]);
    }
  const int64_t bx1 = std::clamp<int64_t>(int64_t(std::floor(low_x)) - 1, 0, turn.crop_width);
  const int64_t by1 = std::clamp<int64_t>(int64_t(std::floor(low_y)) - 1, 0, turn.crop_height);
  const int64_t bx2 = std::clamp<int64_t>(int64_t(std::ceil(high_x)) + 1, 0, turn.crop_width);
  const int64_t by2 = std::clamp<int64_t>(int64_t(std::ceil(high_y)) + 1, 0, turn.crop_height);
  if (bx2 <= bx1 || by2 <= by1) return;
  const int32_t box_width = int32_t(bx2 - bx1), box_height = int32_t(by2 - by1);
  pixman_f_transform_init_translate(&step, double(-bx1), double(-by1));
  pixman_f_transform_multiply(&to_crop, &step, &to_crop);

  // pixman reads 32-bit aligned rows: RGBA pixels are taken where they lie;
  // RGB 565 and 888 are widened into a scratch copy of the box first, and
  // colour that is not premultiplied is premultiplied into one, since
  // pixman composes premultiplied pixels only.
  const size_t bpp = bytes_per_pixel(source);
  const size_t source_stride = size_t(source.width) * bpp;
  const uint8_t* first = source.pixels + size_t(layer.crop.top + by1) * source_stride +
                         size_t(layer.crop.left + bx1) * bpp;
  const bool has_alpha = source.gl_format == kGlRgba;
  const bool premultiply = has_alpha && layer.blending == Blending::kCoverage;
  const uint8_t* bits = first;
  size_t stride = source_stride;
  if (bpp != 4 || premultiply) {
    stride = size_t(box_width) * 4;
    scratch_.resize(stride * size_t(box_height));
    for (int32_t y = 0; y < box_height; ++y) {
      const uint8_t* from = first + size_t(y) * source_stride;
      uint8_t* to = scratch_.data() + size_t(y) * stride;
      if (premultiply) rows::premultiply_rgba(from, to, box_width);
      else if (bpp == 3) rows::rgb888_to_rgbx(from, to, box_width);
      else if (bpp == 2) rows::rgb565_to_rgbx(from, to, box_width);
    }
    bits = scratch_.data();
  }
  const bool opaque = layer_is_opaque(layer);
  const pixman_format_code_t format =
      has_alpha && layer.blending != Blending::kNone ? PIXMAN_a8b8g8r8 : PIXMAN_x8b8g8r8;
  pixman_image_t* pixels = pixman_image_create_bits_no_clear(
      format, box_width, box_height, reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(bits)),
      int(stride));
  if (pixels == nullptr) return;
  pixman_image_set_repeat(pixels, PIXMAN_REPEAT_PAD);
  if (!is_straight(layer)) {
    pixman_transform fixed;
    if (!pixman_transform_from_pixman_f_transform(&fixed, &to_crop)) {
      pixman_image_unref(pixels);
      return;
    }
    pixman_image_set_transform(pixels, &fixed);
    pixman_image_set_filter(pixels, PIXMAN_FILTER_NEAREST, nullptr, 0);
  }
  pixman_image_t* mask = nullptr;
  if (!opaque && layer.plane_alpha != 255) {
    const pixman_color_t alpha{0, 0, 0, uint16_t(layer.plane_alpha * 257)};
    mask = pixman_image_create_solid_fill(&alpha);
  }
  // The straight case samples the box at the extents' corner, without a
  // transform.
  const int32_t source_x = is_straight(layer) ? int32_t(to_crop.m[0][2]) : 0;
  const int32_t source_y = is_straight(layer) ? int32_t(to_crop.m[1][2]) : 0;
  pixman_image_set_clip_region32(image.target, const_cast<Region&>(visible).raw());
  pixman_image_composite32(opaque ? PIXMAN_OP_SRC : PIXMAN_OP_OVER, pixels, mask, image.target,
                           source_x, source_y, 0, 0, extents.x1, extents.y1,
                           extents.x2 - extents.x1, extents.y2 - extents.y1);
  pixman_image_set_clip_region32(image.target, nullptr);
  if (mask != nullptr) pixman_image_unref(mask);
  pixman_image_unref(pixels);
}

}  // namespace zel::host
