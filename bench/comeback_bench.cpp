// What a host restart costs the guests: N guest processes of 16 drawn
// buffers each, their host killed and a new one started on the same socket;
// the time from the new host listening to every guest's first successful
// post, beside the same guests starting afresh on a new host (connect,
// create and draw 16 buffers, post). And what a person sees: zel-demo's
// three clients, their host killed and started again, or upgraded in place
// (--replace, with viewers, metrics and a recording on); the time from the
// new host listening until every client's window on the screen has moved,
// beside the time every window takes to move while the host runs.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "demo_run.h"
#include "host_calls.h"
#include "host_process.h"
#include "module_session.h"
#include "raw_client.h"
#include "ratio_report.h"
#include "socket_path.h"
#include "thread_team.h"

namespace {

using bench::gralloc;
using bench::kCpuUsage;
using bench::monotonic_ns;

constexpr int kBuffers = 16, kSide = 64;
constexpr int kMaxGuests = 64;

struct Crowd {
  std::atomic<int> ready;
  std::atomic<int> go;
  std::atomic<int64_t> done_ns[kMaxGuests];
};

// A guest's buffers, drawn whole.
void draw_buffers(std::vector<buffer_handle_t>& buffers) {
  for (int b = 0; b < kBuffers; ++b) {
    buffers.push_back(gralloc().allocate(kSide, kSide, kCpuUsage));
    if (buffers.back() == nullptr) _exit(2);
    gralloc().lock(buffers.back(), 0, 0, kSide, kSide);
    gralloc().unlock(buffers.back());
  }
}

// Comeback: the guest holds its buffers when the host goes and posts until
// a post goes through. Afresh: the guest starts while no host runs and
// makes its buffers once one answers.
[[noreturn]] void guest_main(bool comeback, int index, Crowd& crowd) {
  std::vector<buffer_handle_t> buffers;
  if (comeback) {
    draw_buffers(buffers);
    if (ctlPostFramebuffer() != 0) _exit(3);
  }
  ++crowd.ready;
  while (crowd.go.load() == 0) usleep(100);
  if (comeback) {
    while (ctlPostFramebuffer() != 0) usleep(200);
  } else {
    while (ctlPostFramebuffer() != 0) usleep(200);
    draw_buffers(buffers);
    if (ctlPostFramebuffer() != 0) _exit(4);
  }
  crowd.done_ns[index] = monotonic_ns();
  for (buffer_handle_t buffer : buffers) gralloc().release(buffer);
  _exit(0);
}

void Comeback(benchmark::State& state) {
  const bool comeback = state.range(0) != 0;
  const int guests = static_cast<int>(state.range(1));
  for (auto _ : state) {
    zel::test::HostProcess host({"--max-connections-per-user", "128"});
    if (!host.start()) return state.SkipWithError("no host");
    setenv(zel::wire::kSocketSetting, host.socket_path().c_str(), 1);
    void* memory = mmap(nullptr, sizeof(Crowd), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return state.SkipWithError("no memory");
    Crowd& crowd = *new (memory) Crowd();
    if (!comeback) host.stop();
    std::vector<pid_t> children;
    for (int g = 0; g < guests; ++g) {
      const pid_t child = fork();
      if (child == 0) guest_main(comeback, g, crowd);
      children.push_back(child);
    }
    const int64_t give_up = monotonic_ns() + 30'000'000'000;
    while (crowd.ready.load() < guests && monotonic_ns() < give_up) usleep(1000);
    if (comeback) {
      host.signal(SIGKILL);
      host.stop();
    }
    crowd.go = 1;
    usleep(20000);  // every guest has found the host gone
    const bool started = host.start();
    const int64_t listening = monotonic_ns();
    bool failed = !started;
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    int64_t last = listening;
    for (int g = 0; g < guests; ++g) last = std::max(last, crowd.done_ns[g].load());
    munmap(memory, sizeof(Crowd));
    if (failed) return state.SkipWithError("a guest failed");
    state.SetIterationTime(double(last - listening) / 1e9);
  }
}

constexpr int kScreenWidth = 1280, kScreenHeight = 720;

// The presented frame, read back; empty before the first.
std::vector<unsigned char> shown(zel::test::RawClient& inspector) {
  const zel::wire::StatsAnswer stats = inspector.stats();
  return stats.frames == 0 ? std::vector<unsigned char>{} : inspector.read_back(stats.presented_id);
}

enum class Moment { kRunning, kRestart, kUpgrade };

void DemoWindows(benchmark::State& state) {
  const auto moment = static_cast<Moment>(state.range(0));
  for (auto _ : state) {
    zel::test::HostProcess first;
    std::vector<std::string> options = {"--inspect", "--display",
                                        std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight)};
    if (moment == Moment::kUpgrade)
      options.insert(options.end(),
                     {"--vnc", std::to_string(zel::test::free_loopback_port()), "--web",
                      std::to_string(zel::test::free_loopback_port()), "--metrics",
                      std::to_string(zel::test::free_loopback_port()), "--record",
                      first.directory() + "/screen.mp4"});
    first.set_options(options);
    if (!first.start()) return state.SkipWithError("no host");
    zel::test::DemoRun demo(first.socket_path(), first.directory(), kScreenWidth, kScreenHeight);
    zel::test::RawClient inspector;
    std::vector<zel::test::DemoWindow> windows;
    if (!inspector.open(first.socket_path()) ||
        !zel::test::eventually([&] { return (windows = demo.windows()).size() == 3 && !shown(inspector).empty(); },
                               20.0))
      return state.SkipWithError("the demo did not start");
    usleep(300000);  // the demo in its stride
    zel::test::HostProcess next;
    next.set_socket_path(first.socket_path());
    if (moment == Moment::kUpgrade) options.push_back("--replace");
    next.set_options(options);
    if (moment == Moment::kRestart) {
      first.signal(SIGKILL);
      first.stop();
    }
    if (moment != Moment::kRunning && !next.start()) return state.SkipWithError("no next host");
    const double from = zel::test::now_seconds();
    if (moment != Moment::kRunning && !inspector.open(first.socket_path()))
      return state.SkipWithError("no inspector");
    std::vector<unsigned char> reference;
    std::vector<bool> moved(windows.size(), false);
    const bool all_moved = zel::test::eventually([&] {
      const std::vector<unsigned char> now = shown(inspector);
      if (reference.empty()) reference = now;
      for (size_t w = 0; w < windows.size(); ++w)
        moved[w] = moved[w] || zel::test::window_differs(reference, now, windows[w], kScreenWidth);
      return std::count(moved.begin(), moved.end(), true) == long(windows.size());
    }, 20.0);
    const double until = zel::test::now_seconds();
    if (!all_moved) return state.SkipWithError("a window never moved");
    state.SetIterationTime(until - from);
    demo.finish();
  }
}

}  // namespace

#define ZEL_WINDOWS "demo, 3 clients: until every window moved"
BENCHMARK(DemoWindows)->Name(ZEL_WINDOWS "/after a restart (SIGKILL)")->Arg(int(Moment::kRestart))
    ->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DemoWindows)->Name(ZEL_WINDOWS "/after an upgrade (--replace, viewers, metrics, recording)")
    ->Arg(int(Moment::kUpgrade))->Iterations(1)->Repetitions(3)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(DemoWindows)->Name(ZEL_WINDOWS "/baseline")->Arg(int(Moment::kRunning))->Iterations(1)
    ->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

#define ZEL_COMEBACK(n) "N guests x 16 buffers, from listening to every guest's first post, N=" #n
#define ZEL_COMEBACK_ROWS(n)                                                                    \
  BENCHMARK(Comeback)->Name(ZEL_COMEBACK(n) "/after a restart")->Args({1, n})->Iterations(1)    \
      ->UseManualTime()->Unit(benchmark::kMillisecond);                                        \
  BENCHMARK(Comeback)->Name(ZEL_COMEBACK(n) "/baseline")->Args({0, n})->Iterations(1)           \
      ->UseManualTime()->Unit(benchmark::kMillisecond)
ZEL_COMEBACK_ROWS(1);
ZEL_COMEBACK_ROWS(8);
ZEL_COMEBACK_ROWS(64);

int main(int argc, char** argv) {
  return bench::run_with_ratio_table(argc, argv, {{ZEL_COMEBACK(64), "< 1 s after a restart"},
                                                  {ZEL_WINDOWS, "< 1 s"}});
}
