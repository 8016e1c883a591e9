// zel-demo's compositor on its two paths, with the demo's screen and windows
// against a real zel-host (--unpaced: every list composed as it comes): each
// figure of composing on the host beside the same figure of composing on the
// guest, measured in the same run. Before every frame each client redraws a
// column of its window, as the demo's clients change a bar each frame.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "composition.h"
#include "host_composition.h"
#include "host_process.h"
#include "module_session.h"
#include "process_cpu.h"
#include "ratio_report.h"
#include "socket_path.h"

namespace {

constexpr int kScreenWidth = 1280, kScreenHeight = 720, kClients = 3;
constexpr int kFramebuffers = 3;
constexpr int kColumn = 16;  // pixels each client redraws before a frame
constexpr int kPacedFrames = 60;
constexpr int64_t kRefreshNs = 1000000000 / 60;

pid_t host_pid = -1;

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

double own_cpu_ns() {
  timespec used{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return double(used.tv_sec) * 1e9 + double(used.tv_nsec);
}

enum Path { kGuest, kHost };

// The demo's screen: its clients' buffers, the guest path's framebuffers and
// the host path's composer.
class Scene {
 public:
  Scene() {
    for (int i = 0; i < kClients; ++i) {
      demo::Window window{nullptr, demo::format_of(i), demo::window_of(i, kClients, kScreenWidth, kScreenHeight)};
      window.handle = allocate(window.rect.w, window.rect.h, window.format, bench::kCpuUsage);
      windows_.push_back(window);
      redraw(i, 0, window.rect.w);
    }
    for (buffer_handle_t& target : framebuffers_)
      target = allocate(kScreenWidth, kScreenHeight, HAL_PIXEL_FORMAT_RGBA_8888,
                        bench::kCpuUsage | GRALLOC_USAGE_HW_FB);
    composing_ = host_.open(g_.module, g_.allocator, {kScreenWidth, kScreenHeight});
  }

  bool ok() const { return composing_ && framebuffers_[kFramebuffers - 1] != nullptr; }

  // What the clients do between two frames: each redraws a column.
  void clients_draw() {
    ++frame_;
    for (int i = 0; i < kClients; ++i) {
      const demo::Rect& rect = windows_[i].rect;
      redraw(i, int(frame_ * kColumn % (rect.w - kColumn)), kColumn);
    }
  }

  // One frame of the compositor on `path`.
  void compose(Path path) {
    if (path == kHost) {
      host_.compose(windows_);
      return;
    }
    buffer_handle_t target = framebuffers_[frame_ % kFramebuffers];
    void* pixels = nullptr;
    g_.module->lock(g_.module, target, GRALLOC_USAGE_SW_WRITE_OFTEN, 0, 0, kScreenWidth,
                    kScreenHeight, &pixels);
    auto* frame = static_cast<std::uint8_t*>(pixels);
    demo::fill_frame(frame, kScreenWidth, kScreenHeight, demo::desktop_color());
    for (const demo::Window& window : windows_)
      demo::compose_window(g_.module, window.handle, window.format, window.rect, frame,
                           kScreenWidth, kScreenHeight);
    g_.module->unlock(g_.module, target);
    g_.framebuffer->post(g_.framebuffer, target);
  }

 private:
  buffer_handle_t allocate(int w, int h, int format, int usage) {
    buffer_handle_t handle = nullptr;
    int stride = 0;
    g_.allocator->alloc(g_.allocator, w, h, format, usage, &handle, &stride);
    return handle;
  }
  // Paints columns [x, x + width) of a client's window in one colour: one
  // row made, then copied down, as the demo's clients paint their bars.
  void redraw(int client, int x, int width) {
    const demo::Window& window = windows_[client];
    void* pixels = nullptr;
    if (g_.module->lock(g_.module, window.handle, bench::kCpuUsage, x, 0, width, window.rect.h,
                        &pixels) != 0)
      return;
    const size_t bpp = size_t(demo::bytes_per_pixel(window.format));
    const size_t stride = size_t(window.rect.w) * bpp;
    const demo::Rgb color = frame_ % 2 == 0 ? demo::background_of(client) : demo::bar_color();
    auto* first = static_cast<std::uint8_t*>(pixels) + size_t(x) * bpp;
    for (int c = 0; c < width; ++c) demo::put_pixel(first + c * bpp, window.format, color);
    for (int y = 1; y < window.rect.h; ++y) std::memcpy(first + y * stride, first, width * bpp);
    g_.module->unlock(g_.module, window.handle);
  }

  const bench::Gralloc& g_ = bench::gralloc();
  std::vector<demo::Window> windows_;
  buffer_handle_t framebuffers_[kFramebuffers] = {};
  demo::HostComposition host_;
  bool composing_ = false;
  long frame_ = 0;
};

Scene& scene() {
  static Scene instance;
  return instance;
}

// The compositor's own CPU per frame (the clients' drawing left out): the
// process's, every thread of it, while it composes and sets.
void CompositorCpu(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ok()) return state.SkipWithError("no scene");
  const Path path = Path(state.range(0));
  for (auto _ : state) {
    s.clients_draw();
    const double before = own_cpu_ns();
    s.compose(path);
    state.SetIterationTime((own_cpu_ns() - before) / 1e9);
  }
}

// Frames one after another, the clients' drawing included, as the demo runs unpaced.
void UnpacedFrame(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ok()) return state.SkipWithError("no scene");
  const Path path = Path(state.range(0));
  for (auto _ : state) {
    s.clients_draw();
    s.compose(path);
  }
  state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// A second of frames at the display's refresh: the CPU the guest and the host
// used in it, per second of it.
void PacedCpuPerSecond(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ok()) return state.SkipWithError("no scene");
  const Path path = Path(state.range(0));
  for (auto _ : state) {
    const double guest_before = own_cpu_ns(), host_before = bench::cpu_ns(host_pid);
    const int64_t start = monotonic_ns();
    for (int frame = 1; frame <= kPacedFrames; ++frame) {
      s.clients_draw();
      s.compose(path);
      const int64_t due = start + frame * kRefreshNs;
      const timespec wake{time_t(due / 1000000000), long(due % 1000000000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    }
    const double seconds = double(monotonic_ns() - start) / 1e9;
    const double guest = own_cpu_ns() - guest_before, host = bench::cpu_ns(host_pid) - host_before;
    state.SetIterationTime((guest + host) / 1e9 / seconds);
    state.counters["guest_ms_per_s"] = guest / 1e6 / seconds;
    state.counters["host_ms_per_s"] = host / 1e6 / seconds;
  }
}

}  // namespace

#define ZEL_CPU "compositor CPU per frame 1280x720, 3 clients"
#define ZEL_UNPACED "unpaced frame 1280x720, 3 clients"
#define ZEL_PACED "guest+host CPU per second at 60 frames per second"

BENCHMARK(CompositorCpu)->Name(ZEL_CPU "/baseline")->Arg(kGuest)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(CompositorCpu)->Name(ZEL_CPU "/on the host")->Arg(kHost)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(UnpacedFrame)->Name(ZEL_UNPACED "/baseline")->Arg(kGuest)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(UnpacedFrame)->Name(ZEL_UNPACED "/on the host")->Arg(kHost)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PacedCpuPerSecond)->Name(ZEL_PACED "/baseline")->Arg(kGuest)->Iterations(1)->Repetitions(3)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PacedCpuPerSecond)->Name(ZEL_PACED "/on the host")->Arg(kHost)->Iterations(1)->Repetitions(3)
    ->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  zel::test::HostProcess host({"--unpaced"});
  if (!host.start()) {
    std::fprintf(stderr, "zel-host did not start:\n%s\n", host.log().c_str());
    return 1;
  }
  host_pid = host.pid();
  setenv(zel::wire::kSocketSetting, host.socket_path().c_str(), 1);
  setenv("ZEL_VFB_GEOMETRY", "1280x720x32", 1);
  setenv("ZEL_HW_MODULE_PATH", ZEL_MODULE_DIR, 1);
  return bench::run_with_ratio_table(
      argc, argv,
      {{ZEL_CPU, "<= 0.06x"}, {ZEL_UNPACED, "<= 0.33x (3x the frames/s)"}, {ZEL_PACED, "<= 0.25x"}},
      {{"frames_per_s", "frames/s", true},
       {"guest_ms_per_s", "guest ms/s", true},
       {"host_ms_per_s", "host ms/s", true}});
}
