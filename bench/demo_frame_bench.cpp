// Where a frame of zel-demo's compositor goes: 1280x720 with three client
// windows in the demo's own layout and formats, through the module and the
// real transport to a real zel-host, step by step, each step beside one
// memcpy of the frame measured in the same run. The demo itself
// (scripts/bench.sh runs it) prints the frames per second these add up to.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "composition.h"
#include "host_process.h"
#include <hardware/gralloc.h>
#include "module_session.h"
#include "ratio_report.h"
#include "socket_path.h"
#include "raw_client.h"
#include "zel_protocol.h"

namespace {

constexpr int kScreenWidth = 1280, kScreenHeight = 720, kClients = 3;
constexpr size_t kFrameBytes = size_t(kScreenWidth) * kScreenHeight * 4;
constexpr int kCpuUsage = GRALLOC_USAGE_SW_READ_OFTEN | GRALLOC_USAGE_SW_WRITE_OFTEN;

const char* host_socket = nullptr;

struct Client {
  buffer_handle_t handle = nullptr;
  int format = 0;
  demo::Rect window{};
};

// The compositor's state: the module, its framebuffer buffer and the
// clients' buffers, drawn once; its steps are zel-demo's own.
class Compositor {
 public:
  Compositor() {
    target_ = allocate(kScreenWidth, kScreenHeight, HAL_PIXEL_FORMAT_RGBA_8888,
                       kCpuUsage | GRALLOC_USAGE_HW_FB);
    for (int i = 0; i < kClients; ++i) {
      Client client;
      client.format = demo::format_of(i);
      client.window = demo::window_of(i, kClients, kScreenWidth, kScreenHeight);
      client.handle = allocate(client.window.w, client.window.h, client.format, kCpuUsage);
      void* pixels = lock(client.handle, client.window.w, client.window.h);
      const int bpp = demo::bytes_per_pixel(client.format);
      for (int p = 0; p < client.window.w * client.window.h; ++p)
        demo::put_pixel(static_cast<std::uint8_t*>(pixels) + p * bpp, client.format,
                        demo::background_of(i));
      module_->unlock(module_, client.handle);
      clients_.push_back(client);
    }
    frame_ = static_cast<std::uint8_t*>(lock(target_, kScreenWidth, kScreenHeight));
    module_->unlock(module_, target_);  // the host mapping is made once, here
  }

  bool ok() const { return target_ != nullptr && frame_ != nullptr; }

  // The steps of the compositor's frame, as zel-demo's compositor makes them.
  void lock_and_fill() {
    lock(target_, kScreenWidth, kScreenHeight);
    demo::fill_frame(frame_, kScreenWidth, kScreenHeight, demo::desktop_color());
  }
  void compose() {
    for (const Client& client : clients_)
      demo::compose_window(module_, client.handle, client.format, client.window, frame_,
                           kScreenWidth, kScreenHeight);
  }
  void unlock() { module_->unlock(module_, target_); }
  void post() { framebuffer_->post(framebuffer_, target_); }

 private:
  buffer_handle_t allocate(int w, int h, int format, int usage) {
    buffer_handle_t handle = nullptr;
    int stride = 0;
    allocator_->alloc(allocator_, w, h, format, usage, &handle, &stride);
    return handle;
  }
  void* lock(buffer_handle_t handle, int w, int h) {
    void* pixels = nullptr;
    module_->lock(module_, handle, kCpuUsage, 0, 0, w, h, &pixels);
    return pixels;
  }
  const zel::GrallocSession session_ = open_both_devices();
  const gralloc_module_t* module_ = session_.module();
  alloc_device_t* allocator_ = session_.allocator();
  framebuffer_device_t* framebuffer_ = session_.framebuffer();
  buffer_handle_t target_ = nullptr;
  std::uint8_t* frame_ = nullptr;
  std::vector<Client> clients_;
};

Compositor& compositor() {
  static Compositor instance;
  return instance;
}

enum Step { kWhole, kFill, kCompose, kUnlock, kPost, kPresented };

void CompositorStep(benchmark::State& state) {
  Compositor& c = compositor();
  if (!c.ok()) return state.SkipWithError("no buffers");
  const Step step = static_cast<Step>(state.range(0));
  zel::test::RawClient host;
  if (step == kPresented && !host.open(host_socket)) return state.SkipWithError("no host");
  for (auto _ : state) {
    if (step == kWhole || step == kFill) c.lock_and_fill();
    if (step == kWhole || step == kCompose) c.compose();
    if (step == kUnlock) {  // unlock needs a pending lock
      state.PauseTiming();
      c.lock_and_fill();
      state.ResumeTiming();
    }
    if (step == kWhole || step == kUnlock) c.unlock();
    if (step == kWhole || step == kPost) c.post();
    // The host's share: a post that waits until the host has presented.
    if (step == kPresented && host.post_and_wait() != 0) return state.SkipWithError("post failed");
  }
}

void FrameMemcpyBaseline(benchmark::State& state) {
  std::vector<unsigned char> source(kFrameBytes, 1), target(kFrameBytes, 2);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kFrameBytes);
    benchmark::ClobberMemory();
  }
}

}  // namespace

#define ZEL_DEMO "demo compositor frame 1280x720, 3 clients, beside one frame memcpy"

BENCHMARK(CompositorStep)->Name(ZEL_DEMO "/frame")->Arg(kWhole)->Unit(benchmark::kMicrosecond);
BENCHMARK(CompositorStep)->Name(ZEL_DEMO "/1.fill")->Arg(kFill)->Unit(benchmark::kMicrosecond);
BENCHMARK(CompositorStep)->Name(ZEL_DEMO "/2.compose")->Arg(kCompose)->Unit(benchmark::kMicrosecond);
BENCHMARK(CompositorStep)->Name(ZEL_DEMO "/3.unlock")->Arg(kUnlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(CompositorStep)->Name(ZEL_DEMO "/4.post")->Arg(kPost)->Unit(benchmark::kMicrosecond);
BENCHMARK(CompositorStep)->Name(ZEL_DEMO "/host-post")->Arg(kPresented)->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameMemcpyBaseline)->Name(ZEL_DEMO "/baseline")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  zel::test::HostProcess host;
  if (!host.start()) {
    std::fprintf(stderr, "zel-host did not start\n");
    return 1;
  }
  host_socket = host.socket_path().c_str();
  setenv(zel::wire::kSocketSetting, host_socket, 1);
  setenv("ZEL_VFB_GEOMETRY", "1280x720x32", 1);
  return bench::run_with_ratio_table(argc, argv);
}
