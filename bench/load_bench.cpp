// Many threads in one guest and many guests on one host, each figure beside
// its baseline measured in the same run: per-thread time of an upload on 1 to
// 8 threads beside one thread (and plain arithmetic as the machine's own
// check); N guest processes against zel-host and against the thread-per-client
// baseline server; a post's round trip with 10,000 live buffers beside one.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_calls.h"
#include "host_process.h"
#include "module_session.h"
#include "process_cpu.h"
#include "ratio_report.h"
#include "thread_team.h"
#include "raw_client.h"
#include "socket_path.h"
#include "zel_protocol.h"

namespace {

using bench::gralloc;
using bench::kCpuUsage;
using bench::monotonic_ns;

// --- threads in one guest ---

constexpr int kUploadBufferSide = 256, kUploadSide = 16;

// Lock and unlock of a 16x16 rectangle of a buffer of the thread's own.
void UploadOnThreads(benchmark::State& state) {
  std::mutex buffers_mutex;
  std::vector<buffer_handle_t> buffers;
  bench::run_team(state, 64, [&] {
    buffer_handle_t handle = gralloc().allocate(kUploadBufferSide, kUploadBufferSide, kCpuUsage);
    {
      std::lock_guard lock(buffers_mutex);
      buffers.push_back(handle);
    }
    return [handle] {
      gralloc().lock(handle, 8, 8, kUploadSide, kUploadSide);
      gralloc().unlock(handle);
    };
  });
  for (buffer_handle_t handle : buffers)
    if (handle != nullptr) gralloc().release(handle);
}

// --- many guests ---

constexpr int kGuestWidth = 640, kGuestHeight = 480, kGuestRect = 64;
constexpr int64_t kWindowNs = 300'000'000;
constexpr size_t kMaxSamples = 1 << 15;

// What one guest process reports, in memory shared with the benchmark.
struct GuestReport {
  std::atomic<int> ready;
  int failed;
  uint32_t frames;
  uint32_t unlock_samples, sync_samples;
  uint32_t unlock_ns[kMaxSamples];
  uint32_t sync_ns[kMaxSamples];
};

struct Window {
  std::atomic<int64_t> start_ns;
  int64_t end_ns;
};

// zel-host, the baseline server, and zel-host with a serving thread per
// guest of the largest row and with four: what the default (one per
// processor) is chosen against.
constexpr int kServers = 4;
std::string server_sockets[kServers];
pid_t server_pids[kServers] = {-1, -1, -1, -1};

// Waits for the window, then runs frames until it closes, timing each
// frame's upload and its synchronous call.
template <typename Upload, typename Sync>
uint32_t run_frames(Window& window, GuestReport& report, Upload upload, Sync sync) {
  report.ready.store(1);
  int64_t start;
  while ((start = window.start_ns.load()) == 0) usleep(100);
  while (monotonic_ns() < start) {
  }
  uint32_t frame = 0;
  for (;; ++frame) {
    const int64_t before = monotonic_ns();
    if (before >= window.end_ns) break;
    const int left = int(frame % 9) * kGuestRect, top = int(frame / 9 % 6) * kGuestRect;
    upload(left, top);
    const int64_t unlocked = monotonic_ns();
    if (!sync()) return 0;
    const int64_t answered = monotonic_ns();
    if (report.unlock_samples < kMaxSamples) {
      report.unlock_ns[report.unlock_samples++] = uint32_t(unlocked - before);
      report.sync_ns[report.sync_samples++] = uint32_t(answered - unlocked);
    }
  }
  return frame;
}

// One guest: a 640x480 buffer of its own; each frame uploads a 64x64
// rectangle (lock, draw nothing, unlock) and makes one synchronous call.
[[noreturn]] void guest_main(const std::string& socket, Window& window, GuestReport& report) {
  setenv(zel::wire::kSocketSetting, socket.c_str(), 1);
  buffer_handle_t handle = gralloc().allocate(kGuestWidth, kGuestHeight, kCpuUsage);
  report.failed = handle == nullptr;
  if (handle == nullptr) {
    report.ready.store(1);
    _exit(0);
  }
  gralloc().lock(handle, 0, 0, kGuestWidth, kGuestHeight);
  gralloc().unlock(handle);  // the host's memory is mapped before the window
  ZelGetGlTransport();
  report.frames = run_frames(
      window, report,
      [&](int left, int top) {
        gralloc().lock(handle, left, top, kGuestRect, kGuestRect);
        gralloc().unlock(handle);
      },
      [] {
        ZelGetGlTransport();
        return true;
      });
  gralloc().release(handle);
  _exit(0);
}

// The plain client of the baseline: what any guest must do for the same
// frame. Its drawing lies in shared memory of its own (as a gralloc buffer
// does); an upload copies the rectangle's rows into the host buffer's
// mapping and sends one unanswered update, and the sync call is one request
// and its answer, read with a blocking receive. No module, no library.
[[noreturn]] void plain_guest_main(const std::string& socket, Window& window, GuestReport& report) {
  using namespace zel::wire;
  constexpr size_t kStride = size_t(kGuestWidth) * 4;
  zel::test::RawClient client;
  void* drawing = mmap(nullptr, kStride * kGuestHeight, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  uint64_t id = 0;
  zel::SharedMapping host;
  if (drawing != MAP_FAILED && client.open(socket) &&
      (id = client.create(kGuestWidth, kGuestHeight, kGlRgba, kGlUnsignedByte)) != 0)
    host = client.map(id);
  report.failed = host.data() == nullptr;
  if (report.failed) {
    report.ready.store(1);
    _exit(0);
  }
  std::memset(drawing, 0, kStride * kGuestHeight);
  std::memcpy(host.data(), drawing, kStride * kGuestHeight);
  const int fd = client.socket();
  uint32_t sequence = 1000;
  report.frames = run_frames(
      window, report,
      [&](int left, int top) {
        const auto* from = static_cast<const uint8_t*>(drawing) + size_t(top) * kStride + size_t(left) * 4;
        uint8_t* to = host.data() + size_t(top) * kStride + size_t(left) * 4;
        for (int row = 0; row < kGuestRect; ++row)
          std::memcpy(to + row * kStride, from + row * kStride, size_t(kGuestRect) * 4);
        UpdateRequest update{make_header(Type::kUpdate, sizeof(UpdateRequest), ++sequence, 0),
                             id, left, top, kGuestRect, kGuestRect, kGlRgba, kGlUnsignedByte,
                             uint64_t(kGuestRect) * kGuestRect * 4};
        send(fd, &update, sizeof update, MSG_NOSIGNAL);
      },
      [&] {
        const Header ask = make_header(Type::kGlTransport, sizeof(Header), ++sequence, kFlagAnswer);
        Answer answer{};
        return send(fd, &ask, sizeof ask, MSG_NOSIGNAL) == ssize_t(sizeof ask) &&
               recv(fd, &answer, sizeof answer, 0) == ssize_t(sizeof answer);
      });
  _exit(0);
}

double percentile_us(std::vector<uint32_t>& samples, double fraction) {
  if (samples.empty()) return -1;
  const size_t at = std::min(samples.size() - 1, size_t(fraction * double(samples.size())));
  std::nth_element(samples.begin(), samples.begin() + at, samples.end());
  return samples[at] / 1e3;
}

template <typename T>
struct SharedArray {
  T* items = nullptr;
  size_t count = 0;
  explicit SharedArray(size_t n) : count(n) {
    void* memory = mmap(nullptr, sizeof(T) * n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    items = memory == MAP_FAILED ? nullptr : static_cast<T*>(memory);
  }
  ~SharedArray() {
    if (items != nullptr) munmap(items, sizeof(T) * count);
  }
};

void ManyGuests(benchmark::State& state) {
  const int server = static_cast<int>(state.range(0));
  const int guests = static_cast<int>(state.range(1));
  const bool plain = state.range(2) != 0;
  for (auto _ : state) {
    SharedArray<GuestReport> reports(guests);
    SharedArray<Window> window(1);
    if (reports.items == nullptr || window.items == nullptr) return state.SkipWithError("no memory");
    std::vector<pid_t> children;
    for (int i = 0; i < guests; ++i) {
      const pid_t child = fork();
      if (child == 0 && plain) plain_guest_main(server_sockets[server], *window.items, reports.items[i]);
      if (child == 0) guest_main(server_sockets[server], *window.items, reports.items[i]);
      if (child > 0) children.push_back(child);
    }
    const int64_t give_up = monotonic_ns() + 20'000'000'000;
    auto all_ready = [&] {
      for (int i = 0; i < guests; ++i)
        if (reports.items[i].ready.load() == 0) return false;
      return true;
    };
    while (!all_ready() && monotonic_ns() < give_up) usleep(1000);
    const int64_t start = monotonic_ns() + 20'000'000;
    window.items->end_ns = start + kWindowNs;
    window.items->start_ns.store(start);
    while (monotonic_ns() < start) usleep(200);
    const double cpu_before = bench::cpu_ns(server_pids[server]);
    while (monotonic_ns() < start + kWindowNs) usleep(1000);
    const double cpu_after = bench::cpu_ns(server_pids[server]);
    bool failed = !all_ready();
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    uint64_t frames = 0;
    double squares = 0;  // of each guest's frames, for Jain's fairness index
    std::vector<uint32_t> unlocks, syncs;
    for (int i = 0; i < guests; ++i) {
      const GuestReport& report = reports.items[i];
      failed |= report.failed != 0;
      frames += report.frames;
      squares += double(report.frames) * double(report.frames);
      unlocks.insert(unlocks.end(), report.unlock_ns, report.unlock_ns + report.unlock_samples);
      syncs.insert(syncs.end(), report.sync_ns, report.sync_ns + report.sync_samples);
    }
    if (failed || frames == 0) return state.SkipWithError("a guest failed");
    const double seconds = kWindowNs / 1e9;
    state.SetIterationTime(seconds / double(frames));
    state.counters["frames_per_s"] = double(frames) / seconds;
    state.counters["unlock_p50"] = percentile_us(unlocks, 0.50);
    state.counters["unlock_p99"] = percentile_us(unlocks, 0.99);
    state.counters["sync_p50"] = percentile_us(syncs, 0.50);
    state.counters["sync_p99"] = percentile_us(syncs, 0.99);
    state.counters["host_ms_per_1000"] = (cpu_after - cpu_before) / 1e6 / (double(frames) / 1000);
    state.counters["host_cores"] = (cpu_after - cpu_before) / double(kWindowNs);
    state.counters["jain"] = double(frames) * double(frames) / (double(guests) * squares);
  }
}

// --- one guest's small update, beside a plain client's ---

// The guest's own cost of a small update with nothing else running: a 64x64
// unlock through the module and libzel, or the plain client's copy and
// message, each followed by a sync call (not timed) as the many-guests
// frames are, both to the same zel-host.
void SmallUnlock(benchmark::State& state) {
  using namespace zel::wire;
  const bool plain = state.range(0) != 0;
  constexpr size_t kStride = size_t(kGuestWidth) * 4;
  zel::test::RawClient client;
  zel::SharedMapping host;
  uint64_t id = 0;
  std::vector<uint8_t> drawing(kStride * kGuestHeight);
  buffer_handle_t handle = nullptr;
  if (plain) {
    if (!client.open(server_sockets[0]) ||
        (id = client.create(kGuestWidth, kGuestHeight, kGlRgba, kGlUnsignedByte)) == 0 ||
        !(host = client.map(id)))
      return state.SkipWithError("no host buffer");
  } else {
    handle = gralloc().allocate(kGuestWidth, kGuestHeight, kCpuUsage);
    if (handle == nullptr) return state.SkipWithError("no buffer");
    gralloc().lock(handle, 0, 0, kGuestWidth, kGuestHeight);
    gralloc().unlock(handle);
  }
  uint32_t sequence = 1000, frame = 0;
  for (auto _ : state) {
    const int left = int(frame % 9) * kGuestRect, top = int(frame / 9 % 6) * kGuestRect;
    ++frame;
    const int64_t before = monotonic_ns();
    if (plain) {
      const uint8_t* from = drawing.data() + size_t(top) * kStride + size_t(left) * 4;
      uint8_t* to = host.data() + size_t(top) * kStride + size_t(left) * 4;
      for (int row = 0; row < kGuestRect; ++row)
        std::memcpy(to + row * kStride, from + row * kStride, size_t(kGuestRect) * 4);
      UpdateRequest update{make_header(Type::kUpdate, sizeof(UpdateRequest), ++sequence, 0), id,
                           left, top, kGuestRect, kGuestRect, kGlRgba, kGlUnsignedByte,
                           uint64_t(kGuestRect) * kGuestRect * 4};
      send(client.socket(), &update, sizeof update, MSG_NOSIGNAL);
    } else {
      gralloc().lock(handle, left, top, kGuestRect, kGuestRect);
      gralloc().unlock(handle);
    }
    state.SetIterationTime(double(monotonic_ns() - before) / 1e9);
    if (plain) {
      const Header ask = make_header(Type::kGlTransport, sizeof(Header), ++sequence, kFlagAnswer);
      Answer answer{};
      send(client.socket(), &ask, sizeof ask, MSG_NOSIGNAL);
      recv(client.socket(), &answer, sizeof answer, 0);
    } else {
      ZelGetGlTransport();
    }
  }
  if (handle != nullptr) gralloc().release(handle);
}

// --- post with many live buffers ---

constexpr int kDisplayWidth = 1280, kDisplayHeight = 720;
constexpr int kBuffersPerConnection = 500;

// A post's round trip (a post that asks for an answer) while `live` host
// buffers exist: one of the display's size, updated, and empty ones.
void PostWithLiveBuffers(benchmark::State& state) {
  using namespace zel::wire;
  const int live = static_cast<int>(state.range(0));
  zel::test::RawClient poster;
  if (!poster.open(server_sockets[0])) return state.SkipWithError("no host");
  const uint64_t shown = poster.create(kDisplayWidth, kDisplayHeight, kGlRgba, kGlUnsignedByte);
  if (shown == 0 || poster.update(shown, 0, 0, kDisplayWidth, kDisplayHeight, kGlRgba,
                                  kGlUnsignedByte, uint64_t(kDisplayWidth) * kDisplayHeight * 4) != 0)
    return state.SkipWithError("no display buffer");
  std::vector<std::unique_ptr<zel::test::RawClient>> holders;
  for (int made = 1; made < live;) {
    holders.push_back(std::make_unique<zel::test::RawClient>());
    if (!holders.back()->open(server_sockets[0])) return state.SkipWithError("no host");
    for (int i = 0; i < kBuffersPerConnection && made < live; ++i, ++made)
      if (holders.back()->create(0, 0, kGlRgba, kGlUnsignedByte) == 0)
        return state.SkipWithError("create refused");
  }
  for (auto _ : state)
    if (poster.post_and_wait() != 0) return state.SkipWithError("post failed");
}

}  // namespace

#define ZEL_UPLOAD "64 16x16 uploads on N threads, time on each, beside 1 thread"
#define ZEL_ARITHMETIC "64 runs of plain arithmetic on N threads, beside 1 thread"
#define ZEL_GUESTS "N guests, each a 64x64 upload + a sync call per frame"
#define ZEL_POST_LIVE "post round trip, 10,000 live buffers beside one"
#define ZEL_SMALL_UNLOCK "64x64 unlock of one guest, beside a plain client's copy and message"

BENCHMARK(UploadOnThreads)->Name(ZEL_UPLOAD "/baseline")->Arg(1)->UseManualTime();
BENCHMARK(UploadOnThreads)->Name(ZEL_UPLOAD "/2 threads")->Arg(2)->UseManualTime();
BENCHMARK(UploadOnThreads)->Name(ZEL_UPLOAD "/4 threads")->Arg(4)->UseManualTime();
BENCHMARK(UploadOnThreads)->Name(ZEL_UPLOAD "/8 threads")->Arg(8)->UseManualTime();
BENCHMARK(bench::ArithmeticOnThreads)->Name(ZEL_ARITHMETIC "/baseline")->Arg(1)->UseManualTime();
BENCHMARK(bench::ArithmeticOnThreads)->Name(ZEL_ARITHMETIC "/8 threads")->Arg(8)->UseManualTime();
// Time per frame of all guests together: the inverse of frames/s.
// The baseline is the plain client against the baseline server; beside
// zel-host, the module and libzel against the baseline server, which tells
// the guest's share of the difference from the host's.
#define ZEL_GUEST_ROW(n, variant, server, plain)                                                  \
  BENCHMARK(ManyGuests)->Name(ZEL_GUESTS ", N=" #n "/" variant)->Args({server, n, plain})        \
      ->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMicrosecond)
#define ZEL_GUEST_ROWS(n)                                  \
  ZEL_GUEST_ROW(n, "zel-host", 0, 0);                      \
  ZEL_GUEST_ROW(n, "libzel, baseline server", 1, 0);       \
  ZEL_GUEST_ROW(n, "baseline", 1, 1)
ZEL_GUEST_ROWS(1);
ZEL_GUEST_ROWS(8);
ZEL_GUEST_ROWS(32);
ZEL_GUEST_ROWS(64);
ZEL_GUEST_ROWS(128);
ZEL_GUEST_ROWS(256);
BENCHMARK(ManyGuests)->Name(ZEL_GUESTS ", N=64/threads=CPUs")->Args({2, 64, 0})->Iterations(1)
    ->Repetitions(3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ManyGuests)->Name(ZEL_GUESTS ", N=64/threads=4")->Args({3, 64, 0})->Iterations(1)
    ->Repetitions(3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SmallUnlock)->Name(ZEL_SMALL_UNLOCK "/module")->Arg(0)->UseManualTime();
BENCHMARK(SmallUnlock)->Name(ZEL_SMALL_UNLOCK "/baseline")->Arg(1)->UseManualTime();
BENCHMARK(PostWithLiveBuffers)->Name(ZEL_POST_LIVE "/10000")->Arg(10000)->Iterations(1000)->Repetitions(5);
BENCHMARK(PostWithLiveBuffers)->Name(ZEL_POST_LIVE "/baseline")->Arg(1)->Iterations(1000)->Repetitions(5);

int main(int argc, char** argv) {
  // Room for the largest row's guests beside this process's own connection,
  // and for the live-buffers row's buffers, all of this one user.
  const std::vector<std::string> room = {"--max-connections", "257", "--max-connections-per-user",
                                         "257", "--max-buffers-per-user", "16384"};
  auto with = [&](std::vector<std::string> options) {
    options.insert(options.end(), room.begin(), room.end());
    return options;
  };
  zel::test::HostProcess host(with({}));
  // The host's default is a thread per guest of one user; beside it, one
  // thread per processor shared by the guests.
  const std::string processors = std::to_string(std::thread::hardware_concurrency());
  zel::test::HostProcess per_processor(with({"--serving-threads", processors}));
  zel::test::HostProcess four(with({"--serving-threads", "4"}));
  zel::test::HostProcess baseline(ZEL_BASELINE_SERVER_PATH, {}, "zel-baseline-server: listening on");
  if (!host.start() || !baseline.start() || !per_processor.start() || !four.start()) {
    std::fprintf(stderr, "zel-host or the baseline server did not start\n");
    return 1;
  }
  server_sockets[0] = host.socket_path();
  server_sockets[1] = baseline.socket_path();
  server_pids[0] = host.pid();
  server_pids[1] = baseline.pid();
  server_sockets[2] = per_processor.socket_path();
  server_pids[2] = per_processor.pid();
  server_sockets[3] = four.socket_path();
  server_pids[3] = four.pid();
  setenv(zel::wire::kSocketSetting, host.socket_path().c_str(), 1);
  return bench::run_with_ratio_table(
      argc, argv,
      {{ZEL_UPLOAD, "8 threads <= 2.00x"},
       {ZEL_SMALL_UNLOCK, "<= 1.00x"},
       {ZEL_GUESTS ", N=8", "<= 1.00x (>= 1.0x frames/s)"},
       {ZEL_GUESTS ", N=32", "<= 1.00x (>= 1.0x frames/s)"},
       {ZEL_GUESTS ", N=64", "<= 1.00x; unlock p50, host CPU <= baseline's"},
       {ZEL_GUESTS ", N=128", "<= 1.00x (>= 1.0x frames/s)"},
       {ZEL_GUESTS ", N=256", "<= 1.00x; unlock p50, host CPU <= baseline's; Jain >= 0.95"}},
      {{"frames_per_s", "frames/s"},
       {"unlock_p50", "unlock p50"},
       {"unlock_p99", "unlock p99"},
       {"sync_p50", "sync p50"},
       {"sync_p99", "sync p99"},
       {"host_ms_per_1000", "host ms/1k", true},
       {"host_cores", "host cores"},
       {"jain", "Jain"}});
}
