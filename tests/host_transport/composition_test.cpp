// The host's composer against a reference composed here pixel by pixel:
// every format, blending, plane alpha, crop, scale and transform, and the
// damage that decides what a later frame redraws.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "composer.h"
#include "gl_formats.h"
#include "reference_composition.h"

namespace zel::host {
namespace {

constexpr int32_t kWidth = 61, kHeight = 47;  // odd, so row loops run their tails
constexpr uint32_t kBackground = 0x00203040;  // bytes 0x40, 0x30, 0x20

struct Format {
  uint32_t gl_format, gl_type, bpp;
};
constexpr Format kRgba{kGlRgba, kGlUnsignedByte, 4};
constexpr Format kRgb888{kGlRgb, kGlUnsignedByte, 3};
constexpr Format kRgb565{kGlRgb, kGlUnsignedShort565, 2};

struct TestImage {
  Format format;
  int32_t width, height;
  std::vector<uint8_t> bytes;
  LayerImage view() const {
    return {bytes.data(), width, height, format.gl_format, format.gl_type};
  }
};

TestImage random_image(Format format, int32_t width, int32_t height, uint32_t seed) {
  TestImage image{format, width, height, std::vector<uint8_t>(size_t(width) * height * format.bpp)};
  std::mt19937 random(seed);
  for (uint8_t& byte : image.bytes) byte = uint8_t(random());
  // Some pixels wholly opaque and some wholly clear, as windows have.
  if (format.bpp == 4)
    for (size_t i = 0; i < image.bytes.size(); i += 4) {
      const uint32_t kind = random() % 4;
      if (kind == 0) image.bytes[i + 3] = 255;
      if (kind == 1) image.bytes[i + 3] = 0;
    }
  return image;
}

std::vector<uint8_t> reference(const std::vector<Layer>& layers) {
  return test::reference_frame(kWidth, kHeight, {0x40, 0x30, 0x20, 255}, layers);
}

std::vector<uint8_t> rgb_of(const ComposedFrame& frame) {
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i < size_t(frame.width) * frame.height; ++i)
    rgb.insert(rgb.end(), frame.pixels->data() + 4 * i, frame.pixels->data() + 4 * i + 3);
  return rgb;
}

// The first pixel that differs, or "".
std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  for (size_t i = 0; i < want.size(); i += 3)
    if (std::memcmp(&got[i], &want[i], 3) != 0)
      return "pixel (" + std::to_string(i / 3 % kWidth) + ", " + std::to_string(i / 3 / kWidth) +
             "): got " + std::to_string(got[i]) + "," + std::to_string(got[i + 1]) + "," +
             std::to_string(got[i + 2]) + " want " + std::to_string(want[i]) + "," +
             std::to_string(want[i + 1]) + "," + std::to_string(want[i + 2]);
  return "";
}

Layer layer_of(const TestImage& image, uint64_t buffer, Rect crop, Rect frame, Blending blending,
               uint8_t alpha = 255, uint32_t transform = 0) {
  Layer layer;
  layer.buffer = buffer;
  layer.image = image.view();
  layer.crop = crop;
  layer.frame = frame;
  layer.blending = blending;
  layer.plane_alpha = alpha;
  layer.transform = transform;
  return layer;
}

struct Case {
  const char* name;
  Format format;
  Rect crop;
  Rect frame;
  Blending blending;
  uint8_t alpha;
  uint32_t transform;
};

// Scales of 2 up and 3 down: no display pixel's centre falls on an edge
// between two source pixels, where which one is nearest is a convention.
// Each over an opaque RGBA layer that fills the display, so that blending
// has something to blend with.
const Case kCases[] = {
    {"rgba_opaque", kRgba, {0, 0, 37, 29}, {5, 4, 42, 33}, Blending::kNone, 255, 0},
    {"rgb888_opaque", kRgb888, {0, 0, 37, 29}, {5, 4, 42, 33}, Blending::kNone, 255, 0},
    {"rgb565_opaque", kRgb565, {0, 0, 37, 29}, {5, 4, 42, 33}, Blending::kNone, 255, 0},
    {"rgba_opaque_ignores_plane_alpha", kRgba, {0, 0, 37, 29}, {5, 4, 42, 33}, Blending::kNone, 90, 0},
    {"rgba_premultiplied", kRgba, {0, 0, 37, 29}, {5, 4, 42, 33}, Blending::kPremultiplied, 255, 0},
    {"rgba_premultiplied_plane_alpha", kRgba, {0, 0, 37, 29}, {5, 4, 42, 33}, Blending::kPremultiplied, 128, 0},
    {"rgba_coverage", kRgba, {0, 0, 37, 29}, {5, 4, 42, 33}, Blending::kCoverage, 255, 0},
    {"rgba_coverage_plane_alpha", kRgba, {0, 0, 37, 29}, {5, 4, 42, 33}, Blending::kCoverage, 77, 0},
    {"rgb565_premultiplied_plane_alpha", kRgb565, {0, 0, 37, 29}, {5, 4, 42, 33}, Blending::kPremultiplied, 100, 0},
    {"rgb888_coverage_plane_alpha", kRgb888, {0, 0, 37, 29}, {5, 4, 42, 33}, Blending::kCoverage, 200, 0},
    {"rgb888_premultiplied_opaque", kRgb888, {0, 0, 37, 29}, {5, 4, 42, 33}, Blending::kPremultiplied, 255, 0},
    {"crop_rgba", kRgba, {7, 3, 30, 21}, {1, 2, 24, 20}, Blending::kPremultiplied, 255, 0},
    {"crop_rgb565", kRgb565, {7, 3, 30, 21}, {1, 2, 24, 20}, Blending::kNone, 255, 0},
    {"off_the_display", kRgb888, {0, 0, 37, 29}, {-9, -5, 28, 24}, Blending::kNone, 255, 0},
    {"past_the_display", kRgba, {0, 0, 37, 29}, {40, 30, 77, 59}, Blending::kPremultiplied, 255, 0},
    {"flip_h", kRgba, {2, 1, 33, 20}, {6, 3, 37, 22}, Blending::kNone, 255, kFlipHorizontal},
    {"flip_v", kRgb565, {2, 1, 33, 20}, {6, 3, 37, 22}, Blending::kNone, 255, kFlipVertical},
    {"rotate_180", kRgb888, {2, 1, 33, 20}, {6, 3, 37, 22}, Blending::kNone, 255, 3},
    {"rotate_90", kRgba, {2, 1, 33, 20}, {6, 3, 25, 34}, Blending::kPremultiplied, 255, kRotate90},
    {"rotate_270", kRgb565, {2, 1, 33, 20}, {6, 3, 25, 34}, Blending::kNone, 255, 7},
    {"flip_h_rotate_90", kRgba, {2, 1, 33, 20}, {6, 3, 25, 34}, Blending::kCoverage, 160, 5},
    {"flip_v_rotate_90", kRgb888, {2, 1, 33, 20}, {6, 3, 25, 34}, Blending::kNone, 255, 6},
    {"scale_up", kRgba, {4, 4, 24, 18}, {0, 0, 40, 28}, Blending::kPremultiplied, 255, 0},
    {"scale_down", kRgb565, {0, 0, 36, 27}, {3, 5, 15, 14}, Blending::kNone, 255, 0},
    {"scale_up_rotate_90", kRgb888, {4, 4, 24, 18}, {0, 0, 28, 40}, Blending::kNone, 255, kRotate90},
    {"scale_down_flip_h_plane_alpha", kRgba, {0, 0, 36, 27}, {3, 5, 15, 14}, Blending::kPremultiplied, 50, kFlipHorizontal},
};

class ComposedLayer : public testing::TestWithParam<Case> {};

TEST_P(ComposedLayer, MatchesTheReference) {
  const Case& c = GetParam();
  const TestImage under = random_image(kRgba, kWidth, kHeight, 1);
  const TestImage over = random_image(c.format, 37, 29, 2);
  std::vector<Layer> layers = {
      layer_of(under, 1, {0, 0, kWidth, kHeight}, {0, 0, kWidth, kHeight}, Blending::kNone),
      layer_of(over, 2, c.crop, c.frame, c.blending, c.alpha, c.transform)};
  for (const Layer& layer : layers) ASSERT_EQ(layer_fault(layer), nullptr);
  Composer composer(kWidth, kHeight, kBackground);
  const ComposedFrame frame = composer.compose(layers);
  ASSERT_TRUE(frame.pixels);
  EXPECT_EQ(first_difference(rgb_of(frame), reference(layers)), "");
}

INSTANTIATE_TEST_SUITE_P(Layers, ComposedLayer, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Every row length from 1 to 40 pixels, through each row loop: the copies
// and widenings, and blending over the background and over another layer.
TEST(Composer, EveryRowLengthMatchesTheReference) {
  const TestImage under = random_image(kRgb565, 50, 3, 20);
  for (const Format format : {kRgba, kRgb888, kRgb565})
    for (int32_t width = 1; width <= 40; ++width) {
      const TestImage image = random_image(format, width, 2, 21 + uint32_t(width));
      const Blending blending = format.bpp == 4 ? Blending::kPremultiplied : Blending::kNone;
      const std::vector<Layer> layers = {
          layer_of(under, 1, {0, 0, 50, 1}, {3, 1, 53, 2}, Blending::kNone),
          layer_of(image, 2, {0, 0, width, 2}, {1, 0, 1 + width, 2}, blending)};
      Composer composer(kWidth, kHeight, kBackground);
      const ComposedFrame frame = composer.compose(layers);
      ASSERT_TRUE(frame.pixels);
      EXPECT_EQ(first_difference(rgb_of(frame), reference(layers)), "")
          << format.bpp << " bytes per pixel, " << width << " wide";
    }
}

// Layers that overlap, bottom to top: what an opaque layer hides is not
// drawn, what a blended one covers still shows through, and the background
// shows only where nothing covers it.
TEST(Composer, OverlappingLayersMatchTheReference) {
  const TestImage a = random_image(kRgb565, 30, 30, 3), b = random_image(kRgba, 30, 30, 4),
                  c = random_image(kRgb888, 30, 30, 5), d = random_image(kRgba, 30, 30, 6);
  const std::vector<Layer> layers = {
      layer_of(a, 1, {0, 0, 30, 30}, {2, 2, 32, 32}, Blending::kNone),
      layer_of(b, 2, {0, 0, 30, 30}, {12, 8, 42, 38}, Blending::kPremultiplied),
      layer_of(c, 3, {0, 0, 30, 30}, {20, 14, 50, 44}, Blending::kNone),
      layer_of(d, 4, {0, 0, 30, 30}, {26, 0, 56, 30}, Blending::kCoverage, 180)};
  Composer composer(kWidth, kHeight, kBackground);
  const ComposedFrame frame = composer.compose(layers);
  ASSERT_TRUE(frame.pixels);
  EXPECT_EQ(first_difference(rgb_of(frame), reference(layers)), "");
  ASSERT_EQ(frame.damage.size(), 1u);
  EXPECT_EQ(frame.damage[0], (Rect{0, 0, kWidth, kHeight}));
}

// A later frame redraws only what changed: the rectangles the buffer says
// were written, and where a layer moved from and to. A pixel written
// outside the reported rectangles stays as it was, which shows what was
// redrawn. An output holds each frame a while, so the composer turns to its
// other image and brings that up to date from the damage of the frames it
// missed.
TEST(Composer, LaterFramesRedrawOnlyTheirDamage) {
  TestImage window = random_image(kRgba, 30, 20, 7);
  const TestImage desk = random_image(kRgb888, kWidth, kHeight, 8);
  std::vector<Layer> layers = {
      layer_of(desk, 1, {0, 0, kWidth, kHeight}, {0, 0, kWidth, kHeight}, Blending::kNone),
      layer_of(window, 2, {0, 0, 30, 20}, {10, 10, 40, 30}, Blending::kPremultiplied)};
  Composer composer(kWidth, kHeight, kBackground);
  ComposedFrame held = composer.compose(layers);
  ComposedFrame next = composer.compose(layers);  // into a second image, as the first is held
  ASSERT_TRUE(held.pixels && next.pixels);
  EXPECT_NE(held.pixels, next.pixels);
  EXPECT_TRUE(next.damage.empty());
  held = std::move(next);
  const std::vector<uint8_t> before = reference(layers);

  const TestImage fresh = random_image(kRgba, 30, 20, 9);
  for (int32_t y = 4; y < 9; ++y)
    std::memcpy(&window.bytes[(size_t(y) * 30 + 3) * 4], &fresh.bytes[(size_t(y) * 30 + 3) * 4], 6 * 4);
  window.bytes[(size_t(15) * 30 + 20) * 4] ^= 0xFF;
  window.bytes[(size_t(15) * 30 + 20) * 4 + 3] = 255;
  layers[1].damage = {{3, 4, 9, 9}};
  next = composer.compose(layers);
  ASSERT_TRUE(next.pixels);
  ASSERT_EQ(next.damage.size(), 1u);
  EXPECT_EQ(next.damage[0], (Rect{13, 14, 19, 19}));
  std::vector<uint8_t> want = reference(layers);
  const size_t unreported = (size_t(25) * kWidth + 30) * 3;
  std::memcpy(&want[unreported], &before[unreported], 3);
  EXPECT_EQ(first_difference(rgb_of(next), want), "");
  held = std::move(next);

  // The window moves, and the unreported pixel with it is drawn; then a
  // frame with no change at all brings the other image up to date.
  layers[1].damage.clear();
  layers[1].frame = {25, 20, 55, 40};
  want = reference(layers);
  for (int round = 0; round < 2; ++round) {
    next = composer.compose(layers);
    ASSERT_TRUE(next.pixels);
    EXPECT_EQ(first_difference(rgb_of(next), want), "") << "round " << round;
    EXPECT_NE(next.pixels, held.pixels);
    held = std::move(next);
  }
  EXPECT_TRUE(held.damage.empty());
}

// A client that draws into two buffers in turn, each time repainting into
// the one it hands over all that changed since that one was last shown:
// when a buffer comes back to its place, only what the client drew into it
// is redrawn, and the frame is the client's picture.
TEST(Composer, BuffersTakingTurnsRedrawOnlyWhatTheClientDrewIntoThem) {
  const TestImage desk = random_image(kRgb888, kWidth, kHeight, 12);
  TestImage picture = random_image(kRgb565, 30, 20, 13);
  TestImage a = picture, b = picture;
  auto change = [&](Rect r, uint32_t seed) {  // the client's picture changes in `r`
    const TestImage fresh = random_image(kRgb565, 30, 20, seed);
    for (int32_t y = r.top; y < r.bottom; ++y)
      std::memcpy(&picture.bytes[(size_t(y) * 30 + r.left) * 2], &fresh.bytes[(size_t(y) * 30 + r.left) * 2],
                  size_t(r.width()) * 2);
  };
  auto repaint = [&](TestImage& buffer, Rect r) {
    for (int32_t y = r.top; y < r.bottom; ++y)
      std::memcpy(&buffer.bytes[(size_t(y) * 30 + r.left) * 2], &picture.bytes[(size_t(y) * 30 + r.left) * 2],
                  size_t(r.width()) * 2);
  };
  std::vector<Layer> layers = {
      layer_of(desk, 1, {0, 0, kWidth, kHeight}, {0, 0, kWidth, kHeight}, Blending::kNone),
      layer_of(a, 2, {0, 0, 30, 20}, {5, 6, 35, 26}, Blending::kNone)};
  Composer composer(kWidth, kHeight, kBackground);
  ASSERT_TRUE(composer.compose(layers).pixels);
  const Rect r2{1, 1, 5, 5}, r3{20, 10, 26, 14}, r4{8, 15, 12, 19};
  // B's first turn: all of it is drawn.
  change(r2, 14);
  repaint(b, r2);
  layers[1] = layer_of(b, 3, {0, 0, 30, 20}, {5, 6, 35, 26}, Blending::kNone);
  layers[1].damage = {r2};
  ComposedFrame frame = composer.compose(layers);
  ASSERT_TRUE(frame.pixels);
  EXPECT_EQ(first_difference(rgb_of(frame), reference(layers)), "");
  // A and B again, each repainted where the picture changed since it was shown.
  struct Turn {
    TestImage* buffer;
    uint64_t id;
    Rect changed;
    std::vector<Rect> repainted;
  };
  const Turn turns[] = {{&a, 2, r3, {r2, r3}}, {&b, 3, r4, {r3, r4}}};
  uint32_t seed = 15;
  for (const Turn& turn : turns) {
    change(turn.changed, seed++);
    for (const Rect& r : turn.repainted) repaint(*turn.buffer, r);
    layers[1] = layer_of(*turn.buffer, turn.id, {0, 0, 30, 20}, {5, 6, 35, 26}, Blending::kNone);
    layers[1].damage = turn.repainted;
    frame = {};
    frame = composer.compose(layers);
    ASSERT_TRUE(frame.pixels);
    EXPECT_EQ(first_difference(rgb_of(frame), reference(layers)), "") << "buffer " << turn.id;
    int64_t redrawn = 0;
    for (const Rect& r : frame.damage) redrawn += r.width() * r.height();
    EXPECT_EQ(redrawn, turn.repainted[0].width() * turn.repainted[0].height() +
                           turn.repainted[1].width() * turn.repainted[1].height())
        << "buffer " << turn.id;
  }
}

// A scaled, turned layer reports the display pixels its written rectangle
// reaches, and the frame redrawn from it matches the reference.
TEST(Composer, DamageFollowsTurnAndScale) {
  TestImage window = random_image(kRgb565, 20, 10, 10);
  std::vector<Layer> layers = {
      layer_of(window, 1, {0, 0, 20, 10}, {5, 5, 25, 45}, Blending::kNone, 255, kRotate90)};
  Composer composer(kWidth, kHeight, kBackground);
  ASSERT_TRUE(composer.compose(layers).pixels);
  // Image pixels x 0..4, y 0..2; turned clockwise, y runs right to left.
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 4; ++x) window.bytes[(size_t(y) * 20 + x) * 2] ^= 0x5A;
  layers[0].damage = {{0, 0, 4, 2}};
  const ComposedFrame frame = composer.compose(layers);
  ASSERT_TRUE(frame.pixels);
  EXPECT_EQ(first_difference(rgb_of(frame), reference(layers)), "");
  ASSERT_FALSE(frame.damage.empty());
  // The frame is 20 wide for a turned 10, 40 tall for 20: twice each way.
  EXPECT_GE(frame.damage[0].left, 5 + 2 * 8 - 1);
  EXPECT_LE(frame.damage[0].bottom, 5 + 2 * 4 + 1);
}

TEST(LayerRules, RefuseWhatCannotBeComposed) {
  const TestImage image = random_image(kRgba, 20, 10, 11);
  const Layer good = layer_of(image, 1, {0, 0, 20, 10}, {0, 0, 20, 10}, Blending::kNone);
  EXPECT_EQ(layer_fault(good), nullptr);
  struct Fault {
    const char* what;
    void (*spoil)(Layer&);
  };
  const Fault faults[] = {
      {"format", [](Layer& l) { l.image.gl_type = 0x1403; }},
      {"crop past the right", [](Layer& l) { l.crop.right = 21; }},
      {"crop above the top", [](Layer& l) { l.crop.top = -1; }},
      {"crop empty", [](Layer& l) { l.crop.bottom = l.crop.top; }},
      {"crop inside out", [](Layer& l) { l.crop.left = 15, l.crop.right = 5; }},
      {"frame empty", [](Layer& l) { l.frame.right = l.frame.left; }},
      {"frame far away", [](Layer& l) { l.frame.right = kMaxFrameCoordinate + 1; }},
      {"frame far before", [](Layer& l) { l.frame.left = -kMaxFrameCoordinate - 1; }},
      {"transform", [](Layer& l) { l.transform = 8; }},
  };
  for (const Fault& fault : faults) {
    Layer layer = good;
    fault.spoil(layer);
    EXPECT_NE(layer_fault(layer), nullptr) << fault.what;
  }
}

}  // namespace
}  // namespace zel::host
