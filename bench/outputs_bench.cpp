// What the host's frame outputs cost the guests, and whether the recording
// keeps real time.
// - A guest's update-and-post round trip to a host with every output on
//   (snapshot, frames folder, window on a real X server, VNC, recording,
//   timeline), beside the same round trip to a host with none, both hosts
//   running in the same run.
// - One 1280x720 frame converted and encoded for the recording, on two
//   cores, beside the time a frame has at 60 frames per second.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "host_process.h"
#include "outputs/recording_output.h"
#include "ratio_report.h"
#include "raw_client.h"
#include "x_server.h"
#include "zel_protocol.h"

namespace {

namespace wire = zel::wire;
constexpr int kWidth = 1280, kHeight = 720, kRefresh = 60;

// --- post round trip ---

// A host and a guest of it with a display-sized buffer drawn once.
struct HostedGuest {
  explicit HostedGuest(std::vector<std::string> options) : host(std::move(options)) {
    if (!host.start() || !client.open(host.socket_path())) return;
    id = client.create(kWidth, kHeight, wire::kGlRgba, wire::kGlUnsignedByte);
    ok = id != 0 && client.update(id, 0, 0, kWidth, kHeight, wire::kGlRgba, wire::kGlUnsignedByte,
                                  uint64_t(kWidth) * kHeight * 4) == 0;
  }
  zel::test::HostProcess host;
  zel::test::RawClient client;
  uint64_t id = 0;
  bool ok = false;
};

std::unique_ptr<HostedGuest> no_output, every_output;

void Post(benchmark::State& state, HostedGuest* guest) {
  if (guest == nullptr || !guest->ok) return state.SkipWithError("host did not start");
  for (auto _ : state) {
    // A pixel changes, so that every post presents a new frame.
    guest->client.update(guest->id, 0, 0, 1, 1, wire::kGlRgba, wire::kGlUnsignedByte, 4);
    if (guest->client.post_and_wait() != 0) return state.SkipWithError("post failed");
  }
}
void PostEveryOutput(benchmark::State& state) { Post(state, every_output.get()); }
void PostNoOutput(benchmark::State& state) { Post(state, no_output.get()); }

// --- recording ---

// Frames that differ from one to the next, as a moving desktop does.
std::vector<std::shared_ptr<const zel::host::Frame>> moving_frames() {
  std::vector<std::shared_ptr<const zel::host::Frame>> frames;
  for (int n = 0; n < 8; ++n) {
    auto frame = std::make_shared<zel::host::Frame>();
    frame->width = kWidth;
    frame->height = kHeight;
    frame->rgb.resize(size_t(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        uint8_t* p = &frame->rgb[(size_t(y) * kWidth + x) * 3];
        const bool box = std::abs(x - 160 * n - 100) < 80 && std::abs(y - 80 * n - 60) < 80;
        p[0] = box ? 248 : static_cast<uint8_t>((x + 8 * n) / 6);
        p[1] = box ? 200 : static_cast<uint8_t>(y / 3);
        p[2] = box ? 0 : static_cast<uint8_t>(128 + n * 8);
      }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The recording runs on two cores, as on a small machine.
class TwoCores {
 public:
  TwoCores() {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) CPU_SET(cpu, &two), ++taken;
    sched_setaffinity(0, sizeof two, &two);
  }
  ~TwoCores() { sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_;
};

void Record(benchmark::State& state, const char* file) {
  const TwoCores cores;  // the encoder's threads start inside and inherit it
  const std::string path = std::string("/tmp/zel-outputs-bench-") + std::to_string(getpid()) + file;
  auto recording = zel::host::make_recording_output(path, kRefresh, kWidth, kHeight);
  std::string why;
  if (!recording->open(why)) return state.SkipWithError(why.c_str());
  static const auto frames = moving_frames();
  uint64_t tick = 0;
  for (auto _ : state) {
    ++tick;
    recording->show({frames[tick % frames.size()], tick, tick, 1});
  }
  recording->close();
  unlink(path.c_str());
  state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
void RecordH264(benchmark::State& state) { Record(state, ".mp4"); }
void RecordVp9(benchmark::State& state) { Record(state, ".webm"); }

// The time a frame has: one refresh period, slept as a clock would.
void FramePeriod(benchmark::State& state) {
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += std::chrono::microseconds(1000000 / kRefresh);
    std::this_thread::sleep_until(next);
  }
}

#define ZEL_POST_OUTPUTS "update of a pixel and post round trip, every output on"
#define ZEL_H264 "a 1280x720 frame recorded as H.264 on 2 cores, beside a 60 Hz frame"
#define ZEL_VP9 "a 1280x720 frame recorded as VP9 on 2 cores, beside a 60 Hz frame"
BENCHMARK(PostEveryOutput)->Name(ZEL_POST_OUTPUTS "/outputs")->Unit(benchmark::kMicrosecond);
BENCHMARK(PostNoOutput)->Name(ZEL_POST_OUTPUTS "/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(RecordH264)->Name(ZEL_H264 "/encode")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FramePeriod)->Name(ZEL_H264 "/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RecordVp9)->Name(ZEL_VP9 "/encode")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FramePeriod)->Name(ZEL_VP9 "/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The window needs a display: a real X server of our own when none is set.
  std::unique_ptr<zel::test::XServer> x;
  if (std::getenv("DISPLAY") == nullptr) {
    x = std::make_unique<zel::test::XServer>();
    if (x->available()) setenv("DISPLAY", x->display().c_str(), 1);
  }
  const bool window = std::getenv("DISPLAY") != nullptr;
  std::vector<std::string> outputs = {"--display", "1280x720", "--snapshot", "{dir}/latest.png",
                                      "--frames-dir", "{dir}/frames", "--every", "600",
                                      "--vnc", std::to_string(zel::test::free_loopback_port()),
                                      "--record", "{dir}/run.mp4", "--trace", "{dir}/trace.json"};
  if (window) outputs.push_back("--window");
  std::fprintf(stderr, "outputs_bench: every output on%s\n", window ? ", the window too" : " but the window");
  no_output = std::make_unique<HostedGuest>(std::vector<std::string>{"--display", "1280x720"});
  every_output = std::make_unique<HostedGuest>(outputs);
  const int status = bench::run_with_ratio_table(
      argc, argv, {{ZEL_POST_OUTPUTS, "<= 1.10x"}, {ZEL_H264, "< 1.00x"}, {ZEL_VP9, "< 1.00x"}},
      {{"frames_per_s", "frames/s"}});
  no_output.reset();
  every_output.reset();
  return status;
}
