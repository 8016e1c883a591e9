// The two costs on every frame, through the real transport to a real
// zel-host, each beside its baseline measured in the same run:
//   full-frame unlock         vs one memcpy of the frame
//   960x540 packed update     vs a flat memcpy of its bytes
//   post                      vs a bare send of a small message on a Unix socket
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client_buffer.h"
#include "host_calls.h"
#include "host_process.h"
#include "platform/gralloc_records.h"
#include "zel_protocol.h"

namespace {

constexpr int kFrameWidth = 1920, kFrameHeight = 1080, kBpp = 4;
constexpr int kRectWidth = 960, kRectHeight = 540;
constexpr size_t kFrameBytes = size_t(kFrameWidth) * kFrameHeight * kBpp;
constexpr size_t kRectBytes = size_t(kRectWidth) * kRectHeight * kBpp;

// Every benchmark's source is written once, so no page is first touched
// inside a timed loop.
std::vector<unsigned char> touched(size_t bytes) { return std::vector<unsigned char>(bytes, 0x5A); }

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<unsigned char> source = touched(kFrameBytes), target = touched(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kFrameBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFrameBytes);
}

struct Gralloc {
  const gralloc_module_t* module = nullptr;
  alloc_device_t* allocator = nullptr;
  bool open() {
    const hw_module_t* hw = nullptr;
    hw_device_t* device = nullptr;
    if (hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &hw) != 0 ||
        hw->methods->open(hw, GRALLOC_HARDWARE_GPU0, &device) != 0)
      return false;
    module = reinterpret_cast<const gralloc_module_t*>(hw);
    allocator = reinterpret_cast<alloc_device_t*>(device);
    return true;
  }
};

void BM_UnlockFullFrame(benchmark::State& state) {
  Gralloc gralloc;
  buffer_handle_t handle = nullptr;
  int stride = 0;
  if (!gralloc.open() ||
      gralloc.allocator->alloc(gralloc.allocator, kFrameWidth, kFrameHeight,
                               HAL_PIXEL_FORMAT_RGBA_8888, 0x33, &handle, &stride) != 0) {
    state.SkipWithError("no buffer");
    return;
  }
  void* pixels = nullptr;
  gralloc.module->lock(gralloc.module, handle, 0x33, 0, 0, kFrameWidth, kFrameHeight, &pixels);
  std::memset(pixels, 0x5A, kFrameBytes);
  gralloc.module->unlock(gralloc.module, handle);  // maps the host buffer once
  for (auto _ : state) {
    gralloc.module->lock(gralloc.module, handle, 0x33, 0, 0, kFrameWidth, kFrameHeight, &pixels);
    gralloc.module->unlock(gralloc.module, handle);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFrameBytes);
  gralloc.allocator->free(gralloc.allocator, handle);
  gralloc.allocator->common.close(&gralloc.allocator->common);
}

void BM_MemcpyRect(benchmark::State& state) {
  std::vector<unsigned char> source = touched(kRectBytes), target = touched(kRectBytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kRectBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kRectBytes);
}

void BM_UpdatePackedRect(benchmark::State& state) {
  using namespace zel::wire;
  const uint64_t id = ctlCreateBuffer(kFrameWidth, kFrameHeight, kGlRgba, kGlUnsignedByte);
  if (id == 0) {
    state.SkipWithError("no host buffer");
    return;
  }
  std::vector<unsigned char> packed = touched(kRectBytes);
  ctlUpdateBuffer(id, 480, 270, kRectWidth, kRectHeight, kGlRgba, kGlUnsignedByte, packed.data());
  for (auto _ : state)
    if (ctlUpdateBuffer(id, 480, 270, kRectWidth, kRectHeight, kGlRgba, kGlUnsignedByte,
                        packed.data()) != 0) {
      state.SkipWithError("update failed");
      break;
    }
  state.SetBytesProcessed(int64_t(state.iterations()) * kRectBytes);
  ctlDestroyBuffer(id);
}

// The fixed cost of an update: one message and its answer.
void BM_UpdateOnePixel(benchmark::State& state) {
  using namespace zel::wire;
  const uint64_t id = ctlCreateBuffer(16, 16, kGlRgba, kGlUnsignedByte);
  const uint32_t pixel = 0x11223344;
  if (id == 0 || ctlUpdateBuffer(id, 0, 0, 1, 1, kGlRgba, kGlUnsignedByte, &pixel) != 0) {
    state.SkipWithError("no host buffer");
    return;
  }
  for (auto _ : state) ctlUpdateBuffer(id, 0, 0, 1, 1, kGlRgba, kGlUnsignedByte, &pixel);
  ctlDestroyBuffer(id);
}

void BM_SendSmallMessage(benchmark::State& state) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  std::thread drain([reader = ends[1]] {
    char bytes[zel::wire::kMaxMessageBytes];
    while (recv(reader, bytes, sizeof bytes, 0) > 0) {
    }
  });
  const zel::wire::Header message =
      zel::wire::make_header(zel::wire::Type::kPost, sizeof(zel::wire::Header), 0, 0);
  for (auto _ : state) send(ends[0], &message, sizeof message, MSG_NOSIGNAL);
  shutdown(ends[0], SHUT_RDWR);
  drain.join();
  close(ends[0]);
  close(ends[1]);
}

void BM_Post(benchmark::State& state) {
  for (auto _ : state)
    if (ctlPostFramebuffer() != 0) {
      state.SkipWithError("post failed");
      break;
    }
}

BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnlockFullFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyRect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdatePackedRect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateOnePixel);
BENCHMARK(BM_SendSmallMessage);
BENCHMARK(BM_Post);

// Prints the runs as usual and keeps each one's time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the mean stands for the benchmark.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.run_type == Run::RT_Iteration || mean)
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const char* what, const char* measured, const char* baseline, double target) {
    auto m = times_.find(measured), b = times_.find(baseline);
    if (m == times_.end() || b == times_.end()) return;
    std::printf("%-34s %5.2fx  (target <= %.2fx)\n", what, m->second / b->second, target);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  zel::test::HostProcess host;
  if (!host.start()) {
    std::fprintf(stderr, "zel-host did not start\n");
    return 1;
  }
  setenv(zel::wire::kSocketSetting, host.socket_path().c_str(), 1);
  setenv("ZEL_HW_MODULE_PATH", ZEL_MODULE_DIR, 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.print_ratio("full-frame unlock / memcpy", "BM_UnlockFullFrame", "BM_MemcpyFrame", 1.25);
  reporter.print_ratio("960x540 packed update / memcpy", "BM_UpdatePackedRect", "BM_MemcpyRect", 2.2);
  reporter.print_ratio("post / bare small send", "BM_Post", "BM_SendSmallMessage", 1.2);
  benchmark::Shutdown();
  return 0;
}
