// The road of a buffer and a frame through the module and the real transport
// to a real zel-host, each cost beside its baseline measured in the same run,
// and the memory that live buffers take on each side.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client_buffer.h"
#include "host_calls.h"
#include "host_process.h"
#include <hardware/gralloc.h>
#include "module_session.h"
#include "process_cpu.h"
#include "raw_client.h"
#include "thread_team.h"
#include "ratio_report.h"
#include "raw_region.h"
#include "socket_path.h"
#include "zel_protocol.h"

namespace {

constexpr int kFrameWidth = 1920, kFrameHeight = 1080, kBpp = 4;
constexpr int kRectLeft = 480, kRectTop = 270, kRectWidth = 960, kRectHeight = 540;
constexpr size_t kFrameBytes = size_t(kFrameWidth) * kFrameHeight * kBpp;
constexpr size_t kRectBytes = size_t(kRectWidth) * kRectHeight * kBpp;

pid_t host_pid = -1;

// Every benchmark's memory is written once before its loop, so no page is
// first touched inside a timed loop.
std::vector<unsigned char> touched(size_t bytes) { return std::vector<unsigned char>(bytes, 0x5A); }

void MemcpyBaseline(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> source = touched(bytes), target = touched(bytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

using bench::gralloc;
using bench::kCpuUsage;

// --- alloc + free ---

void AllocFreeModule(benchmark::State& state) {
  for (auto _ : state) {
    buffer_handle_t handle = gralloc().allocate(kFrameWidth, kFrameHeight, kCpuUsage);
    if (handle == nullptr) {
      state.SkipWithError("alloc failed");
      break;
    }
    gralloc().release(handle);
  }
}

void AllocFreeBaseline(benchmark::State& state) {
  buffer_handle_t handle = gralloc().allocate(kFrameWidth, kFrameHeight, kCpuUsage);
  const size_t bytes = zel_buffer(handle)->size;
  gralloc().release(handle);
  for (auto _ : state) bench::raw_region_cycle(bytes);
}

// --- unlock ---

// A frame buffer whose pixels and host mapping are in place before timing.
buffer_handle_t warm_frame_buffer() {
  buffer_handle_t handle = gralloc().allocate(kFrameWidth, kFrameHeight, kCpuUsage);
  if (handle == nullptr) return nullptr;
  std::memset(gralloc().lock(handle, 0, 0, kFrameWidth, kFrameHeight), 0x5A, kFrameBytes);
  gralloc().unlock(handle);
  return handle;
}

void UnlockFullFrame(benchmark::State& state) {
  buffer_handle_t handle = warm_frame_buffer();
  if (handle == nullptr) return state.SkipWithError("no buffer");
  for (auto _ : state) {
    gralloc().lock(handle, 0, 0, kFrameWidth, kFrameHeight);
    gralloc().unlock(handle);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
  gralloc().release(handle);
}

// What the host spent per iteration, as the "host_us" counter: for an
// unlock, its share of the upload.
class HostCpu {
 public:
  HostCpu() : start_(bench::cpu_ns(host_pid)) {}
  void report(benchmark::State& state) const {
    state.counters["host_us"] =
        (bench::cpu_ns(host_pid) - start_) / 1e3 / double(std::max<int64_t>(1, state.iterations()));
  }

 private:
  double start_;
};

void UnlockRectangle(benchmark::State& state) {
  buffer_handle_t handle = warm_frame_buffer();
  if (handle == nullptr) return state.SkipWithError("no buffer");
  const HostCpu host;
  for (auto _ : state) {
    gralloc().lock(handle, kRectLeft, kRectTop, kRectWidth, kRectHeight);
    gralloc().unlock(handle);
  }
  host.report(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRectBytes));
  gralloc().release(handle);
}

// The same rectangle with nothing of it in the cache: each unlock takes the
// next of enough buffers to outgrow the last-level cache.
constexpr int kColdBuffers = 8;

void UnlockRectangleCold(benchmark::State& state) {
  std::vector<buffer_handle_t> handles;
  for (int i = 0; i < kColdBuffers; ++i) handles.push_back(warm_frame_buffer());
  for (buffer_handle_t handle : handles)
    if (handle == nullptr) return state.SkipWithError("no buffer");
  size_t next = 0;
  const HostCpu host;
  for (auto _ : state) {
    buffer_handle_t handle = handles[next++ % handles.size()];
    gralloc().lock(handle, kRectLeft, kRectTop, kRectWidth, kRectHeight);
    gralloc().unlock(handle);
  }
  host.report(state);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRectBytes));
  for (buffer_handle_t handle : handles) gralloc().release(handle);
}

// Ten unlocks of the rectangle one after another, as a client drawing a
// stream of partial frames makes them (time of the ten); between bursts the
// host catches up. "staged": the share of them that went through staging
// memory rather than the caller's copy.
constexpr int kBurst = 10;
std::string host_socket;

void UnlockRectanglesBackToBack(benchmark::State& state) {
  buffer_handle_t handle = warm_frame_buffer();
  zel::test::RawClient inspector;
  if (handle == nullptr || !inspector.open(host_socket)) return state.SkipWithError("no buffer");
  const uint64_t staged_before = inspector.stats().staged_uploads;
  for (auto _ : state) {
    const int64_t start = bench::monotonic_ns();
    for (int i = 0; i < kBurst; ++i) {
      gralloc().lock(handle, kRectLeft, kRectTop, kRectWidth, kRectHeight);
      gralloc().unlock(handle);
    }
    state.SetIterationTime(double(bench::monotonic_ns() - start) / 1e9);
    ZelGetGlTransport();  // answered once the host has taken the burst
  }
  state.counters["staged"] = double(inspector.stats().staged_uploads - staged_before) /
                             double(std::max<int64_t>(1, state.iterations() * kBurst));
  state.SetBytesProcessed(int64_t(state.iterations()) * kBurst * int64_t(kRectBytes));
  gralloc().release(handle);
}

void TenHotMemcpys(benchmark::State& state) {
  std::vector<unsigned char> source = touched(kRectBytes), target = touched(kRectBytes);
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      std::memcpy(target.data(), source.data(), kRectBytes);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBurst * int64_t(kRectBytes));
}

// The host's CPU for one staged unlock of the rectangle, cold (as the cold
// row's buffers), as the time of each iteration.
void HostUnpackCold(benchmark::State& state) {
  std::vector<buffer_handle_t> handles;
  for (int i = 0; i < kColdBuffers; ++i) handles.push_back(warm_frame_buffer());
  for (buffer_handle_t handle : handles)
    if (handle == nullptr) return state.SkipWithError("no buffer");
  size_t next = 0;
  for (auto _ : state) {
    buffer_handle_t handle = handles[next++ % handles.size()];
    const double before = bench::cpu_ns(host_pid);
    gralloc().lock(handle, kRectLeft, kRectTop, kRectWidth, kRectHeight);
    gralloc().unlock(handle);
    ZelGetGlTransport();
    state.SetIterationTime((bench::cpu_ns(host_pid) - before) / 1e9);
  }
  for (buffer_handle_t handle : handles) gralloc().release(handle);
}

// A flat memcpy of the rectangle's bytes between areas as far apart as the
// cold unlock's: source and target come from as many bytes as those buffers.
void MemcpyColdBaseline(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const size_t slots = kColdBuffers * kFrameBytes / bytes;
  std::vector<unsigned char> sources = touched(slots * bytes), targets = touched(slots * bytes);
  size_t next = 0;
  for (auto _ : state) {
    const size_t slot = next++ % slots;
    std::memcpy(&targets[slot * bytes], &sources[slot * bytes], bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// The floor of a rectangle's unlock: its rows packed into a block, then
// copied into rows of another shared mapping, with no module or transport.
void TwoRowCopies(benchmark::State& state) {
  buffer_handle_t source = warm_frame_buffer(), target = warm_frame_buffer();
  if (source == nullptr || target == nullptr) return state.SkipWithError("no buffer");
  const size_t row = size_t(kRectWidth) * kBpp, stride = size_t(kFrameWidth) * kBpp;
  const size_t corner = size_t(kRectTop) * stride + size_t(kRectLeft) * kBpp;
  const auto* from = static_cast<const unsigned char*>(zel_buffer(source)->base) + kZelHeaderPageBytes + corner;
  auto* to = static_cast<unsigned char*>(zel_buffer(target)->base) + kZelHeaderPageBytes + corner;
  std::vector<unsigned char> packed = touched(kRectBytes);
  for (auto _ : state) {
    for (int y = 0; y < kRectHeight; ++y) std::memcpy(&packed[y * row], from + y * stride, row);
    for (int y = 0; y < kRectHeight; ++y) std::memcpy(to + y * stride, &packed[y * row], row);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRectBytes));
  gralloc().release(source);
  gralloc().release(target);
}

// What handing the packed rectangle over to another processor costs this
// machine at the time, with no module or transport: this thread packs the
// rows into the next of four blocks, as unlock packs into a stage, and a
// second thread copies each block's rows into a frame, as the host's thread
// does; a block is packed again once the second thread is done with it.
// Packing into lines that another processor has read costs what the two
// processors' caches take to hand the lines back, and that changes with
// where the machine runs the two threads.
void PackAndHandOver(benchmark::State& state) {
  constexpr int kBlocks = 4;
  const size_t row = size_t(kRectWidth) * kBpp, stride = size_t(kFrameWidth) * kBpp;
  const size_t corner = size_t(kRectTop) * stride + size_t(kRectLeft) * kBpp;
  std::vector<unsigned char> source = touched(kFrameBytes), target = touched(kFrameBytes);
  std::vector<std::vector<unsigned char>> blocks(kBlocks);
  for (auto& block : blocks) block = touched(kRectBytes);
  std::atomic<int64_t> packed{0}, copied{0};
  std::atomic<bool> stopping{false};
  std::thread copier([&] {
    for (int64_t next = 0;; ++next) {
      while (packed.load(std::memory_order_acquire) <= next) {
        if (stopping.load(std::memory_order_relaxed)) return;
        std::this_thread::yield();
      }
      const unsigned char* block = blocks[next % kBlocks].data();
      for (int y = 0; y < kRectHeight; ++y)
        std::memcpy(&target[corner + y * stride], block + y * row, row);
      copied.store(next + 1, std::memory_order_release);
    }
  });
  int64_t next = 0;
  for (auto _ : state) {
    while (copied.load(std::memory_order_acquire) <= next - kBlocks) std::this_thread::yield();
    unsigned char* block = blocks[next % kBlocks].data();
    for (int y = 0; y < kRectHeight; ++y) std::memcpy(block + y * row, &source[corner + y * stride], row);
    packed.store(++next, std::memory_order_release);
  }
  stopping.store(true, std::memory_order_relaxed);
  copier.join();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRectBytes));
}

// The transport's share of the same: the rectangle already packed.
void UpdatePackedRectangle(benchmark::State& state) {
  using namespace zel::wire;
  const uint64_t id = ctlCreateBuffer(kFrameWidth, kFrameHeight, kGlRgba, kGlUnsignedByte);
  if (id == 0) return state.SkipWithError("no host buffer");
  std::vector<unsigned char> packed = touched(kRectBytes);
  ctlUpdateBuffer(id, kRectLeft, kRectTop, kRectWidth, kRectHeight, kGlRgba, kGlUnsignedByte,
                  packed.data());
  for (auto _ : state)
    if (ctlUpdateBuffer(id, kRectLeft, kRectTop, kRectWidth, kRectHeight, kGlRgba,
                        kGlUnsignedByte, packed.data()) != 0) {
      state.SkipWithError("update failed");
      break;
    }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRectBytes));
  ctlDestroyBuffer(id);
}

// --- post, and the fixed cost of a message ---

void SendSmallMessageBaseline(benchmark::State& state) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return state.SkipWithError("no socket pair");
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

void PostModule(benchmark::State& state) {
  buffer_handle_t handle = gralloc().allocate(64, 64, kCpuUsage | GRALLOC_USAGE_HW_FB);
  if (handle == nullptr) return state.SkipWithError("no buffer");
  for (auto _ : state)
    if (gralloc().framebuffer->post(gralloc().framebuffer, handle) != 0) {
      state.SkipWithError("post failed");
      break;
    }
  gralloc().release(handle);
}

void PostTransport(benchmark::State& state) {
  for (auto _ : state)
    if (ctlPostFramebuffer() != 0) {
      state.SkipWithError("post failed");
      break;
    }
}

void UpdateOnePixel(benchmark::State& state) {
  using namespace zel::wire;
  const uint64_t id = ctlCreateBuffer(16, 16, kGlRgba, kGlUnsignedByte);
  const uint32_t pixel = 0x11223344;
  if (id == 0 || ctlUpdateBuffer(id, 0, 0, 1, 1, kGlRgba, kGlUnsignedByte, &pixel) != 0)
    return state.SkipWithError("no host buffer");
  for (auto _ : state) ctlUpdateBuffer(id, 0, 0, 1, 1, kGlRgba, kGlUnsignedByte, &pixel);
  ctlDestroyBuffer(id);
}

// --- memory ---

// A "Name: <n> kB" line of /proc/<pid>/status, in bytes.
double status_bytes(pid_t pid, const char* name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size()) * 1024;
  return -1;
}

// The pages held by the host's buffer memory files, whether or not the host
// itself has touched them.
double host_memory_file_bytes(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return -1;
  double bytes = 0;
  while (dirent* entry = readdir(listing)) {
    const std::string path = dir + "/" + entry->d_name;
    char target[256] = {};
    if (readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::strstr(target, "memfd:zel-host-buffer") == nullptr) continue;
    struct stat file {};
    if (stat(path.c_str(), &file) == 0) bytes += double(file.st_blocks) * 512;
  }
  closedir(listing);
  return bytes;
}

// Heap, binary and the buffers' memory files: counted once each (the shared
// pages the host maps are left out of the resident figure, since they are
// the memory files' own pages).
double host_resident_bytes() {
  return status_bytes(host_pid, "RssAnon") + status_bytes(host_pid, "RssFile") +
         host_memory_file_bytes(host_pid);
}

constexpr int kHostBuffers = 16;

void HostMemory(benchmark::State& state) {
  for (auto _ : state) {
    const double before = host_resident_bytes();
    std::vector<buffer_handle_t> live;
    for (int i = 0; i < kHostBuffers; ++i) live.push_back(warm_frame_buffer());
    const double after = host_resident_bytes();
    for (buffer_handle_t handle : live)
      if (handle != nullptr) gralloc().release(handle);
    state.counters[bench::kBytesCounter] = after - before;
    state.counters[bench::kBaselineBytesCounter] = double(kHostBuffers) * kFrameBytes;
    state.counters["host_before"] = before;
  }
}

void HostMemoryBefore(benchmark::State& state) {
  for (auto _ : state) state.counters[bench::kBytesCounter] = host_resident_bytes();
}

constexpr int kGuestBuffers = 256;
constexpr int kGuestSide = 256;

// What the guest holds for live buffers: their regions (shared memory, in
// address space and resident) and the heap behind their handles.
void GuestMemory(benchmark::State& state) {
  const pid_t self = getpid();
  for (auto _ : state) {
    const double space_before = status_bytes(self, "VmSize");
    const double resident_before = status_bytes(self, "RssShmem") + status_bytes(self, "RssAnon");
    const size_t heap_before = mallinfo2().uordblks;
    std::vector<buffer_handle_t> live;
    double regions = 0;
    for (int i = 0; i < kGuestBuffers; ++i) {
      live.push_back(gralloc().allocate(kGuestSide, kGuestSide, kCpuUsage));
      if (live.back() != nullptr) regions += zel_buffer(live.back())->size;
    }
    const size_t heap = mallinfo2().uordblks - heap_before;
    const double space = status_bytes(self, "VmSize") - space_before;
    const double resident =
        status_bytes(self, "RssShmem") + status_bytes(self, "RssAnon") - resident_before;
    for (buffer_handle_t handle : live)
      if (handle != nullptr) gralloc().release(handle);
    const int which = static_cast<int>(state.range(0));
    state.counters[bench::kBytesCounter] =
        which == 0 ? space : which == 1 ? resident : double(heap) / kGuestBuffers;
    state.counters[bench::kBaselineBytesCounter] =
        which == 2 ? double(sizeof(ZelClientBuffer)) : regions;
  }
}

}  // namespace

#define ZEL_FRAME "full-frame unlock 1920x1080 RGBA, beside one memcpy of the frame"
#define ZEL_RECT "unlock of a 960x540 rectangle, beside a flat memcpy of its bytes"
#define ZEL_RECT_COLD "unlock of the 960x540 rectangle, cold, beside a cold flat memcpy"
#define ZEL_RECT_BURST "10 unlocks of the 960x540 rectangle back to back, beside 10 hot memcpys"
#define ZEL_RECT_HOST "host CPU per staged 960x540 unlock, cold, beside a cold flat memcpy"
#define ZEL_POST "post, beside a bare send of a small message"
#define ZEL_ONE_PIXEL "update of one pixel, beside a bare send of a small message"
#define ZEL_ALLOC "alloc+free 1920x1080 RGBA, real host"
#define ZEL_HOST_MEMORY "host memory for 16 live 1920x1080 RGBA buffers, vs pixels"
#define ZEL_HOST_CONSTANT "host memory with no buffer (the constant)"
#define ZEL_GUEST_SPACE "guest address space for 256 live 256x256 buffers, vs regions"
#define ZEL_GUEST_RESIDENT "guest resident memory for the same, vs regions"
#define ZEL_GUEST_HEAP "guest heap per buffer, vs the handle's size"

BENCHMARK(AllocFreeModule)->Name(ZEL_ALLOC "/module")->Unit(benchmark::kMicrosecond);
BENCHMARK(AllocFreeBaseline)->Name(ZEL_ALLOC "/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(UnlockFullFrame)->Name(ZEL_FRAME "/module")->Unit(benchmark::kMicrosecond);
BENCHMARK(MemcpyBaseline)->Name(ZEL_FRAME "/baseline")->Arg(kFrameBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(UnlockRectangle)->Name(ZEL_RECT "/module")->Unit(benchmark::kMicrosecond);
BENCHMARK(TwoRowCopies)->Name(ZEL_RECT "/floor")->Unit(benchmark::kMicrosecond);
BENCHMARK(PackAndHandOver)->Name(ZEL_RECT "/handoff")->Unit(benchmark::kMicrosecond);
BENCHMARK(UpdatePackedRectangle)->Name(ZEL_RECT "/transport")->Unit(benchmark::kMicrosecond);
BENCHMARK(MemcpyBaseline)->Name(ZEL_RECT "/baseline")->Arg(kRectBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(UnlockRectangleCold)->Name(ZEL_RECT_COLD "/module")->Unit(benchmark::kMicrosecond);
BENCHMARK(MemcpyColdBaseline)->Name(ZEL_RECT_COLD "/baseline")->Arg(kRectBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(UnlockRectanglesBackToBack)->Name(ZEL_RECT_BURST "/module")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(TenHotMemcpys)->Name(ZEL_RECT_BURST "/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(HostUnpackCold)->Name(ZEL_RECT_HOST "/host")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(MemcpyColdBaseline)->Name(ZEL_RECT_HOST "/baseline")->Arg(kRectBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(PostModule)->Name(ZEL_POST "/module");
BENCHMARK(PostTransport)->Name(ZEL_POST "/transport");
BENCHMARK(SendSmallMessageBaseline)->Name(ZEL_POST "/baseline");
BENCHMARK(UpdateOnePixel)->Name(ZEL_ONE_PIXEL "/transport");
BENCHMARK(SendSmallMessageBaseline)->Name(ZEL_ONE_PIXEL "/baseline");
BENCHMARK(HostMemoryBefore)->Name(ZEL_HOST_CONSTANT "/host")->Iterations(1)->Repetitions(1);
BENCHMARK(HostMemory)->Name(ZEL_HOST_MEMORY "/host")->Iterations(1)->Repetitions(1);
BENCHMARK(GuestMemory)->Name(ZEL_GUEST_SPACE "/guest")->Arg(0)->Iterations(1)->Repetitions(1);
BENCHMARK(GuestMemory)->Name(ZEL_GUEST_RESIDENT "/guest")->Arg(1)->Iterations(1)->Repetitions(1);
BENCHMARK(GuestMemory)->Name(ZEL_GUEST_HEAP "/guest")->Arg(2)->Iterations(1)->Repetitions(1);

int main(int argc, char** argv) {
  zel::test::HostProcess host({"--inspect"});
  if (!host.start()) {
    std::fprintf(stderr, "zel-host did not start\n");
    return 1;
  }
  host_pid = host.pid();
  host_socket = host.socket_path();
  setenv(zel::wire::kSocketSetting, host.socket_path().c_str(), 1);
  return bench::run_with_ratio_table(argc, argv,
                                     {{ZEL_FRAME, "<= 1.25x"},
                                      {ZEL_RECT, "<= 1.70x"},
                                      {ZEL_RECT_COLD, "<= 1.50x"},
                                      {ZEL_RECT_BURST, "<= 2.00x"},
                                      {ZEL_RECT_HOST, "<= 1.20x"},
                                      {ZEL_POST, "<= 1.20x"},
                                      {ZEL_HOST_MEMORY, "<= 1.10x"},
                                      {ZEL_GUEST_SPACE, "1.00x: nothing per buffer"},
                                      {ZEL_GUEST_RESIDENT, "1.00x: nothing per buffer"}},
                                     {{"host_us", "host us/op"}, {"staged", "staged"}});
}
