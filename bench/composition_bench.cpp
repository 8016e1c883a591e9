// The host's composition of zel-demo's frame as the demo hands it over (its
// desktop, an RGBX buffer of 1280x720, under three opaque windows of 374x668
// in RGBA 8888, RGB 565 and RGB 888), whole and for one frame of the demo's
// damage (per window a header, the columns of a sweeping bar, a bouncing
// box), beside one memcpy of the frame; the same with the RGBA window
// premultiplied over the background colour, as a compositor that blends its
// windows would hand it over; and the row loops the composer uses where
// pixman has no fast path, beside pixman composing the same window.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstring>
#include <random>
#include <vector>

#include "composer.h"
#include "gl_formats.h"
#include "ratio_report.h"
#include "row_loops.h"

namespace {

using zel::host::Blending;
using zel::host::Composer;
using zel::host::ComposedFrame;
using zel::host::Layer;
using zel::host::Rect;

constexpr int32_t kWidth = 1280, kHeight = 720;
constexpr int32_t kWindowWidth = 374, kWindowHeight = 668;
constexpr uint32_t kDesktop = 0xFF201818;  // bytes 24, 24, 32

struct Window {
  uint32_t gl_format, gl_type, bpp;
  Blending blending;
  std::vector<uint8_t> pixels;
};

// What a window of the demo looks like: flat colour with some detail, opaque.
std::vector<uint8_t> window_pixels(uint32_t bpp, uint32_t seed) {
  std::vector<uint8_t> pixels(size_t(kWindowWidth) * kWindowHeight * bpp);
  std::mt19937 random(seed);
  for (uint8_t& byte : pixels) byte = uint8_t(random());
  if (bpp == 4)
    for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
  return pixels;
}

// How the RGBA window and what lies under the windows reach the composer.
enum class Scene {
  kDemo,     // zel-demo's list: its desktop buffer, every window opaque
  kBlended,  // no desktop layer, the RGBA window premultiplied over the background
};

struct DemoFrame {
  std::vector<Window> windows;
  std::vector<uint8_t> desktop;
  std::vector<Layer> layers;
  explicit DemoFrame(Scene scene) {
    const Blending rgba = scene == Scene::kDemo ? Blending::kNone : Blending::kPremultiplied;
    windows.push_back({zel::kGlRgba, zel::kGlUnsignedByte, 4, rgba, window_pixels(4, 1)});
    windows.push_back({zel::kGlRgb, zel::kGlUnsignedShort565, 2, Blending::kNone, window_pixels(2, 2)});
    windows.push_back({zel::kGlRgb, zel::kGlUnsignedByte, 3, Blending::kNone, window_pixels(3, 3)});
    if (scene == Scene::kDemo) {
      desktop.resize(size_t(kWidth) * kHeight * 4);
      for (size_t i = 0; i < desktop.size(); i += 4) std::memcpy(&desktop[i], &kDesktop, 4);
      Layer layer;
      layer.buffer = 100;
      layer.image = {desktop.data(), kWidth, kHeight, zel::kGlRgba, zel::kGlUnsignedByte};
      layer.crop = layer.frame = {0, 0, kWidth, kHeight};
      layers.push_back(layer);
    }
    for (size_t i = 0; i < windows.size(); ++i) {
      // Where the demo's layout puts three windows on 1280x720.
      const int32_t left = 26 + int32_t(i) * 426, top = 26;
      Layer layer;
      layer.buffer = i + 1;
      layer.image = {windows[i].pixels.data(), kWindowWidth, kWindowHeight, windows[i].gl_format,
                     windows[i].gl_type};
      layer.crop = {0, 0, kWindowWidth, kWindowHeight};
      layer.frame = {left, top, left + kWindowWidth, top + kWindowHeight};
      layer.blending = windows[i].blending;
      layers.push_back(layer);
    }
  }
  // One frame of the demo's clients: the header, the bar's old and new
  // columns (46 wide, moved by 4), the box's old and new place (74, moved by 5).
  void damage(int frame) {
    for (Layer& layer : layers) {
      if (layer.image.pixels == desktop.data()) continue;  // drawn once
      const int32_t bar = 40 + frame % 200, box = 100 + frame % 300;
      layer.damage = {{0, 0, kWindowWidth, 24},
                      {bar, 24, bar + 46 + 4, kWindowHeight},
                      {box, box, box + 74 + 5, box + 74 + 5}};
    }
  }
};

void FrameMemcpy(benchmark::State& state) {
  std::vector<uint8_t> from(size_t(kWidth) * kHeight * 4, 1), to(from.size(), 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}

void FullRecompose(benchmark::State& state) {
  DemoFrame demo(Scene(state.range(0)));
  Composer composer(kWidth, kHeight, kDesktop);
  ComposedFrame frame = composer.compose(demo.layers);
  for (auto _ : state) {
    composer.redraw_whole();
    frame = composer.compose(demo.layers);
    benchmark::DoNotOptimize(frame.pixels);
  }
}

// With `held`, an output holds each frame until the next is composed, as
// the frame outputs do: each composition brings the other image up to date,
// two frames of damage.
void DamageFrame(benchmark::State& state) {
  DemoFrame demo(Scene(state.range(0)));
  const bool held = state.range(1) != 0;
  Composer composer(kWidth, kHeight, kDesktop);
  ComposedFrame frame = composer.compose(demo.layers);
  int number = 0;
  for (auto _ : state) {
    demo.damage(++number);
    if (!held) frame = {};
    frame = composer.compose(demo.layers);
    benchmark::DoNotOptimize(frame.pixels);
  }
}

// One window straight into the frame: pixman's composite, or the row loop.
template <bool kOwnLoop>
void WindowInto(benchmark::State& state, uint32_t bpp) {
  const std::vector<uint8_t> window = window_pixels(bpp, 4);
  std::vector<uint8_t> target(size_t(kWidth) * kHeight * 4);
  // pixman wants rows of whole 32-bit words: an RGB 888 row of 374 pixels
  // (1122 bytes) is given to it padded to 1124.
  const size_t stride = (size_t(kWindowWidth) * bpp + 3) / 4 * 4;
  std::vector<uint8_t> padded(stride * kWindowHeight);
  for (int32_t y = 0; y < kWindowHeight; ++y)
    std::memcpy(&padded[y * stride], &window[size_t(y) * kWindowWidth * bpp], size_t(kWindowWidth) * bpp);
  pixman_image_t* source = pixman_image_create_bits(
      bpp == 2 ? PIXMAN_r5g6b5 : PIXMAN_b8g8r8, kWindowWidth, kWindowHeight,
      reinterpret_cast<uint32_t*>(padded.data()), int(stride));
  pixman_image_t* frame = pixman_image_create_bits(PIXMAN_x8b8g8r8, kWidth, kHeight,
                                                   reinterpret_cast<uint32_t*>(target.data()), kWidth * 4);
  for (auto _ : state) {
    if (kOwnLoop) {
      for (int32_t y = 0; y < kWindowHeight; ++y) {
        const uint8_t* from = &window[size_t(y) * kWindowWidth * bpp];
        uint8_t* to = &target[(size_t(y + 26) * kWidth + 26) * 4];
        if (bpp == 2) zel::host::rows::rgb565_to_rgbx(from, to, kWindowWidth);
        else zel::host::rows::rgb888_to_rgbx(from, to, kWindowWidth);
      }
    } else {
      pixman_image_composite32(PIXMAN_OP_SRC, source, nullptr, frame, 0, 0, 0, 0, 26, 26,
                               kWindowWidth, kWindowHeight);
    }
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  pixman_image_unref(frame);
  pixman_image_unref(source);
}

void Rgb565Loop(benchmark::State& state) { WindowInto<true>(state, 2); }
void Rgb565Pixman(benchmark::State& state) { WindowInto<false>(state, 2); }
void Rgb888Loop(benchmark::State& state) { WindowInto<true>(state, 3); }
void Rgb888Pixman(benchmark::State& state) { WindowInto<false>(state, 3); }

#define ZEL_FULL "demo frame, full recompose"
#define ZEL_DAMAGE "demo frame, one frame of damage"
#define ZEL_DAMAGE_HELD "demo frame, one frame of damage, frames held by an output"
#define ZEL_BLENDED_FULL "RGBA window blended over the colour, full recompose"
#define ZEL_BLENDED_DAMAGE "RGBA window blended over the colour, one frame of damage"
#define ZEL_565 "RGB 565 window into the frame (baseline: pixman)"
#define ZEL_888 "RGB 888 window into the frame (baseline: pixman)"
constexpr int64_t kDemo = int64_t(Scene::kDemo), kBlended = int64_t(Scene::kBlended);
BENCHMARK(FullRecompose)->Name(ZEL_FULL "/composer")->Arg(kDemo)->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameMemcpy)->Name(ZEL_FULL "/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(DamageFrame)->Name(ZEL_DAMAGE "/composer")->Args({kDemo, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameMemcpy)->Name(ZEL_DAMAGE "/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(DamageFrame)->Name(ZEL_DAMAGE_HELD "/composer")->Args({kDemo, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameMemcpy)->Name(ZEL_DAMAGE_HELD "/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(FullRecompose)->Name(ZEL_BLENDED_FULL "/composer")->Arg(kBlended)->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameMemcpy)->Name(ZEL_BLENDED_FULL "/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(DamageFrame)->Name(ZEL_BLENDED_DAMAGE "/composer")->Args({kBlended, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameMemcpy)->Name(ZEL_BLENDED_DAMAGE "/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(Rgb565Loop)->Name(ZEL_565 "/row loop")->Unit(benchmark::kMicrosecond);
BENCHMARK(Rgb565Pixman)->Name(ZEL_565 "/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(Rgb888Loop)->Name(ZEL_888 "/row loop")->Unit(benchmark::kMicrosecond);
BENCHMARK(Rgb888Pixman)->Name(ZEL_888 "/baseline")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratio_table(argc, argv,
                                     {{ZEL_FULL, "<= 2x"}, {ZEL_DAMAGE, "<= 0.25x"}});
}
