// The host's composition of zel-demo's frame as the demo hands it over (its
// desktop, an RGBX buffer of 1280x720, under three opaque windows of 374x668
// in RGBA 8888, RGB 565 and RGB 888), whole, and frame after frame as the
// demo's clients draw them at 60 frames/s (each repaints into the buffer it
// hands over its header, the columns its bar swept and its box's old and
// new place), beside one memcpy of the frame; the same with the RGBA window
// premultiplied over the background colour, as a compositor that blends its
// windows would hand it over; and the row loops the composer uses where
// pixman has no fast path, beside pixman composing the same window.
#include <benchmark/benchmark.h>
#include <pixman.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "composer.h"
#include "gl_formats.h"
#include "ratio_report.h"
#include "row_loops.h"
#include "scene.h"

namespace {

using zel::host::Blending;
using zel::host::Composer;
using zel::host::ComposedFrame;
using zel::host::Layer;
using zel::host::Rect;

constexpr int32_t kWidth = 1280, kHeight = 720;
constexpr int kClients = 3;
constexpr double kRefresh = 60;  // frames per second

uint32_t rgbx_of(demo::Rgb c) { return c.r | uint32_t{c.g} << 8 | uint32_t{c.b} << 16 | 0xFF000000u; }
const uint32_t kDesktop = rgbx_of(demo::desktop_color());

// How the RGBA window and what lies under the windows reach the composer.
enum class Scene {
  kDemo,     // zel-demo's list: its desktop buffer, every window opaque
  kBlended,  // no desktop layer, the RGBA window premultiplied over the background
};

struct GlFormat {
  uint32_t format, type;
};
GlFormat gl_of(int hal_format) {
  if (hal_format == HAL_PIXEL_FORMAT_RGB_565) return {zel::kGlRgb, zel::kGlUnsignedShort565};
  if (hal_format == HAL_PIXEL_FORMAT_RGB_888) return {zel::kGlRgb, zel::kGlUnsignedByte};
  return {zel::kGlRgba, zel::kGlUnsignedByte};
}

Rect rect_of(const demo::Rect& r) { return {r.x, r.y, r.x + r.w, r.y + r.h}; }

// One of zel-demo's clients: its window's scene drawn into its two buffers
// in turn, each time repainting into the one it hands over what changed
// since that one was last drawn, at the demo's speeds.
struct Client {
  Client(int index, const demo::Rect& place)
      : scene(demo::format_of(index), {0, 0, place.w, place.h}, demo::background_of(index),
              demo::speed_of(index)) {
    for (auto& buffer : buffers)
      buffer.resize(size_t(place.w) * place.h * size_t(scene.bytes_per_pixel_of_buffer()));
  }
  // Draws frame `number` (at `number / kRefresh` seconds) into buffer
  // `which`; returns the rectangles repainted.
  std::vector<Rect> draw(int which, long number) {
    scene.move_to(double(number) / kRefresh);
    std::vector<Rect> repainted;
    for (const demo::Rect& r : scene.changed_since(drawn[which])) {
      scene.paint(buffers[which].data(), r);
      repainted.push_back(rect_of(r));
    }
    scene.paint_header(buffers[which].data(), number);
    repainted.push_back(rect_of(scene.header()));
    drawn[which] = scene.now();
    return repainted;
  }
  demo::WindowScene scene;
  std::vector<uint8_t> buffers[2];
  demo::WindowScene::Drawn drawn[2];
};

struct DemoFrame {
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<uint8_t> desktop;
  std::vector<Layer> layers;
  size_t first_window = 0;  // in `layers`
  long number = 0;          // the clients' latest frame

  explicit DemoFrame(Scene scene) {
    if (scene == Scene::kDemo) {
      desktop.resize(size_t(kWidth) * kHeight * 4);
      for (size_t i = 0; i < desktop.size(); i += 4) std::memcpy(&desktop[i], &kDesktop, 4);
      Layer layer;
      layer.buffer = 100;
      layer.image = {desktop.data(), kWidth, kHeight, zel::kGlRgba, zel::kGlUnsignedByte};
      layer.crop = layer.frame = {0, 0, kWidth, kHeight};
      layers.push_back(layer);
      first_window = 1;
    }
    for (int i = 0; i < kClients; ++i) {
      const demo::Rect place = demo::window_of(i, kClients, kWidth, kHeight);
      clients.push_back(std::make_unique<Client>(i, place));
      const GlFormat gl = gl_of(demo::format_of(i));
      Layer layer;
      layer.image = {nullptr, place.w, place.h, gl.format, gl.type};
      layer.crop = {0, 0, place.w, place.h};
      layer.frame = rect_of(place);
      layer.blending = scene == Scene::kBlended && gl.format == zel::kGlRgba ? Blending::kPremultiplied
                                                                           : Blending::kNone;
      layers.push_back(layer);
    }
    next();  // each buffer drawn whole once
    next();
  }
  // The clients' next frame: each draws it into its other buffer, which the
  // list then shows with what was repainted in it.
  void next() {
    ++number;
    const int which = int(number % 2);
    for (size_t i = 0; i < clients.size(); ++i) {
      Layer& layer = layers[first_window + i];
      layer.damage = clients[i]->draw(which, number);
      layer.buffer = 1 + 2 * i + size_t(which);
      layer.image.pixels = clients[i]->buffers[which].data();
    }
  }
};

// Where the clients draw: on processors of their own, as the demo's clients
// are processes of their own (the composer then reads what they drew from
// another processor's cache), or on the composer's.
enum class Clients { kElsewhere, kOnTheComposersProcessor };

// The composer's thread on the first processor it may use; the clients on
// the others, or on that one too.
cpu_set_t place_threads(Clients where) {
  static const cpu_set_t given = [] {  // before the composer's thread is pinned
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    return set;
  }();
  cpu_set_t allowed = given, first;
  CPU_ZERO(&first);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &first);
      if (CPU_COUNT(&allowed) > 1) CPU_CLR(cpu, &allowed);
      break;
    }
  pthread_setaffinity_np(pthread_self(), sizeof first, &first);
  return where == Clients::kElsewhere ? allowed : first;
}

// The clients' thread: draws their next frame when asked, on its processors.
class ClientThread {
 public:
  ClientThread(DemoFrame& demo, Clients where) : demo_(demo), thread_([this] { run(); }) {
    const cpu_set_t processors = place_threads(where);
    pthread_setaffinity_np(thread_.native_handle(), sizeof processors, &processors);
  }
  ~ClientThread() {
    stop_ = true;
    thread_.join();
  }
  // The clients' next frame, drawn.
  void next() {
    const long asked = asked_.fetch_add(1) + 1;
    while (done_.load(std::memory_order_acquire) != asked) std::this_thread::yield();
  }

 private:
  void run() {
    long done = 0;
    while (!stop_) {
      if (asked_.load(std::memory_order_acquire) == done) {
        std::this_thread::yield();
        continue;
      }
      demo_.next();
      done_.store(++done, std::memory_order_release);
    }
  }
  DemoFrame& demo_;
  std::atomic<long> asked_{0}, done_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A window's worth of pixels for the row loops against pixman: detail on
// every pixel, so that no fast path of either skips any.
constexpr int32_t kWindowWidth = 374, kWindowHeight = 668;
std::vector<uint8_t> window_pixels(uint32_t bpp, uint32_t seed) {
  std::vector<uint8_t> pixels(size_t(kWindowWidth) * kWindowHeight * bpp);
  std::mt19937 random(seed);
  for (uint8_t& byte : pixels) byte = uint8_t(random());
  return pixels;
}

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

// Frames composed one after another while the clients draw their next one
// between them; with `held`, an output holds each frame until the next is
// composed, as the frame outputs do, so each composition brings the other
// image up to date (two frames of damage). Outside the timed part, the
// pixels of each frame's damage, and those of them that changed.
class DamageFrames {
 public:
  DamageFrames(Scene scene, bool held, Clients where)
      : demo_(scene), held_(held), composer_(kWidth, kHeight, kDesktop), clients_(demo_, where) {
    frame_ = composer_.compose(demo_.layers);
  }
  // Composes the clients' next frame; returns the seconds it took.
  double next() {
    clients_.next();
    if (!held_) frame_ = {};
    const auto start = std::chrono::steady_clock::now();
    frame_ = composer_.compose(demo_.layers);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(frame_.pixels);
    return std::chrono::duration<double>(end - start).count();
  }
  // Over `frames` frames, the damaged pixels a frame and those that changed.
  std::pair<double, double> pixels_changed(int frames) {
    std::vector<uint8_t> shown(frame_.pixels->data(), frame_.pixels->data() + size_t(kWidth) * kHeight * 4);
    double damaged = 0, changed = 0;
    for (int i = 0; i < frames; ++i) {
      next();
      const uint8_t* now = frame_.pixels->data();
      for (const Rect& r : frame_.damage)
        for (int32_t y = r.top; y < r.bottom; ++y)
          for (int32_t x = r.left; x < r.right; ++x) {
            const size_t at = (size_t(y) * kWidth + size_t(x)) * 4;
            damaged += 1;
            changed += std::memcmp(&now[at], &shown[at], 4) != 0;
            std::memcpy(&shown[at], &now[at], 4);
          }
    }
    return {damaged / frames, changed / frames};
  }

 private:
  DemoFrame demo_;
  const bool held_;
  Composer composer_;
  ClientThread clients_;
  ComposedFrame frame_;
};

void DamageFrame(benchmark::State& state) {
  DamageFrames frames(Scene(state.range(0)), state.range(1) != 0, Clients(state.range(2)));
  const auto [damaged, changed] = frames.pixels_changed(120);
  for (auto _ : state) state.SetIterationTime(frames.next());
  state.counters["damaged px"] = damaged;
  state.counters["changed px"] = changed;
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
#define ZEL_DAMAGE_HERE "demo frame, one frame of damage, clients on the composer's processor"
#define ZEL_BLENDED_FULL "RGBA window blended over the colour, full recompose"
#define ZEL_BLENDED_DAMAGE "RGBA window blended over the colour, one frame of damage"
#define ZEL_565 "RGB 565 window into the frame (baseline: pixman)"
#define ZEL_888 "RGB 888 window into the frame (baseline: pixman)"
constexpr int64_t kDemo = int64_t(Scene::kDemo), kBlended = int64_t(Scene::kBlended);
constexpr int64_t kElsewhere = int64_t(Clients::kElsewhere),
                  kHere = int64_t(Clients::kOnTheComposersProcessor);
BENCHMARK(FullRecompose)->Name(ZEL_FULL "/composer")->Arg(kDemo)->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameMemcpy)->Name(ZEL_FULL "/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(DamageFrame)->Name(ZEL_DAMAGE "/composer")->Args({kDemo, 0, kElsewhere})->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameMemcpy)->Name(ZEL_DAMAGE "/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(DamageFrame)->Name(ZEL_DAMAGE_HELD "/composer")->Args({kDemo, 1, kElsewhere})->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameMemcpy)->Name(ZEL_DAMAGE_HELD "/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(DamageFrame)->Name(ZEL_DAMAGE_HERE "/composer")->Args({kDemo, 0, kHere})->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameMemcpy)->Name(ZEL_DAMAGE_HERE "/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(FullRecompose)->Name(ZEL_BLENDED_FULL "/composer")->Arg(kBlended)->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameMemcpy)->Name(ZEL_BLENDED_FULL "/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(DamageFrame)->Name(ZEL_BLENDED_DAMAGE "/composer")->Args({kBlended, 0, kElsewhere})->UseManualTime()->Unit(benchmark::kMicrosecond);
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
