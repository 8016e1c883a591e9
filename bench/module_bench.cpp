// The module alone, over a transport that only counts: what the module adds
// beside the memory traffic its buffers need.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "client_buffer.h"
#include <hardware/gralloc.h>
#include "module_session.h"
#include "ratio_report.h"
#include "raw_region.h"
#include "thread_team.h"

namespace {

using bench::gralloc;
using bench::kCpuUsage;

// The region a w x h RGBA buffer with CPU usage takes, as the module sizes it.
std::size_t region_bytes(int w, int h) {
  // One buffer is allocated only to read the size recorded in its handle, so that the baseline
  // maps as many bytes as the module does. The size is read before the release, after which the
  // handle must not be used.
  buffer_handle_t handle = gralloc().allocate(w, h, kCpuUsage);
  const std::size_t bytes = zel_buffer(handle)->size;
  gralloc().release(handle);
  return bytes;
}

void AllocFreeModule(benchmark::State& state) {
  const int w = state.range(0), h = state.range(1);
  for (auto _ : state) gralloc().release(gralloc().allocate(w, h, kCpuUsage));
}

// The size is looked up before the loop, so the timed part holds nothing but the raw memory file
// cycle.
void AllocFreeBaseline(benchmark::State& state) {
  const std::size_t bytes = region_bytes(state.range(0), state.range(1));
  for (auto _ : state) bench::raw_region_cycle(bytes);
}

void LockModule(benchmark::State& state) {
  buffer_handle_t handle = gralloc().allocate(64, 64, kCpuUsage);
  void* vaddr = nullptr;
  for (auto _ : state) {
    gralloc().module->lock(gralloc().module, handle, kCpuUsage, 0, 0, 64, 64, &vaddr);
    benchmark::DoNotOptimize(vaddr);
  }
  gralloc().release(handle);
}

// The buffer is never locked here, so each unlock has no earlier lock to finish.
void UnlockNothingPendingModule(benchmark::State& state) {
  buffer_handle_t handle = gralloc().allocate(64, 64, kCpuUsage);
  for (auto _ : state) gralloc().module->unlock(gralloc().module, handle);
  gralloc().release(handle);
}

void PostModule(benchmark::State& state) {
  buffer_handle_t handle = gralloc().allocate(64, 64, GRALLOC_USAGE_HW_FB | kCpuUsage);
  for (auto _ : state) gralloc().framebuffer->post(gralloc().framebuffer, handle);
  gralloc().release(handle);
}

// Lock of an empty rectangle and unlock with nothing pending, each thread on
// a buffer of its own: deciding which copy a handle is, asked by every
// thread at once.
void EmptyLockUnlockOnThreads(benchmark::State& state) {
  std::mutex buffers_mutex;
  std::vector<buffer_handle_t> buffers;
  // The outer function runs once per thread while the team is being built, so the allocations fall
  // outside the timed batches. The inner function it returns is what a worker repeats 1000 times
  // per iteration: a reported 50 us means 50 ns for one lock and unlock pair.
  bench::run_team(state, 1000, [&] {
    buffer_handle_t handle = gralloc().allocate(64, 64, kCpuUsage);
    {
      std::lock_guard lock(buffers_mutex);
      buffers.push_back(handle);
    }
    // The handle is captured by value because the local variable is gone by the time the worker
    // runs.
    return [handle] {
      void* vaddr = nullptr;
      gralloc().module->lock(gralloc().module, handle, kCpuUsage, 0, 0, 0, 0, &vaddr);
      gralloc().module->unlock(gralloc().module, handle);
      benchmark::DoNotOptimize(vaddr);
    };
  });
  // By now run_team has returned and its team has joined the workers, so no thread still uses a
  // handle.
  for (buffer_handle_t handle : buffers) gralloc().release(handle);
}

// The cheapest system call, as the unit the targets of these paths are set in.
void SystemCallBaseline(benchmark::State& state) {
  // Calling by number enters the kernel on each iteration, whatever the library's getpid wrapper
  // does.
  for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getpid));
}

}  // namespace

// The text before the slash pairs the two variants and must be the same in both names. The sizes
// from Args are appended to the name as "/1920/1080" and dropped again by the report.
BENCHMARK(AllocFreeModule)->Name("alloc+free 1920x1080 RGBA, counting transport/module")
    ->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(AllocFreeBaseline)->Name("alloc+free 1920x1080 RGBA, counting transport/baseline")
    ->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
// The range gives 1, 2, 4 and 8 threads. The "threads:N" part stays in the measurement's name, so
// each thread count is compared with the baseline at the same count.
BENCHMARK(AllocFreeModule)->Name("alloc+free 256x256 RGBA, counting transport/module")
    ->Args({256, 256})->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(AllocFreeBaseline)->Name("alloc+free 256x256 RGBA, counting transport/baseline")
    ->Args({256, 256})->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(LockModule)->Name("lock, beside one system call/module");
// The same function is registered once per measurement, since a variant finds its baseline only
// under its own measurement name.
BENCHMARK(SystemCallBaseline)->Name("lock, beside one system call/baseline");
BENCHMARK(UnlockNothingPendingModule)->Name("unlock with nothing pending, beside one system call/module");
BENCHMARK(SystemCallBaseline)->Name("unlock with nothing pending, beside one system call/baseline");
BENCHMARK(PostModule)->Name("post, beside one system call/module");
BENCHMARK(SystemCallBaseline)->Name("post, beside one system call/baseline");

// Macros rather than constants, so that the compiler can join them with the variant suffix and
// main can name the same measurement in its target.
#define ZEL_EMPTY_LOCK "1000 empty lock+unlock on N threads, time on each, beside 1 thread"
#define ZEL_ARITHMETIC "64 runs of plain arithmetic on N threads, beside 1 thread"
// The variants differ only in thread count. The count passed as Arg is a bare number, which the
// report drops, so all four share one measurement and 1.00x means that each thread ran as fast as
// one alone.
BENCHMARK(EmptyLockUnlockOnThreads)->Name(ZEL_EMPTY_LOCK "/baseline")->Arg(1)->UseManualTime();
BENCHMARK(EmptyLockUnlockOnThreads)->Name(ZEL_EMPTY_LOCK "/2 threads")->Arg(2)->UseManualTime();
BENCHMARK(EmptyLockUnlockOnThreads)->Name(ZEL_EMPTY_LOCK "/4 threads")->Arg(4)->UseManualTime();
BENCHMARK(EmptyLockUnlockOnThreads)->Name(ZEL_EMPTY_LOCK "/8 threads")->Arg(8)->UseManualTime();
BENCHMARK(bench::ArithmeticOnThreads)->Name(ZEL_ARITHMETIC "/baseline")->Arg(1)->UseManualTime();
BENCHMARK(bench::ArithmeticOnThreads)->Name(ZEL_ARITHMETIC "/8 threads")->Arg(8)->UseManualTime();

int main(int argc, char** argv) {
  // Each name must equal the measurement as the report forms it, which is why the second one
  // carries "/threads:8". Targets are only printed: missing one does not change the exit status.
  return bench::run_with_ratio_table(
      argc, argv,
      {{"alloc+free 1920x1080 RGBA, counting transport", "<= 1.05x"},
       {"alloc+free 256x256 RGBA, counting transport/threads:8", "<= 1.11x (>= 0.9x throughput)"},
       {"lock, beside one system call", "<= 50 ns"},
       {"unlock with nothing pending, beside one system call", "no system call"},
       {"post, beside one system call", "<= 50 ns"},
       {ZEL_EMPTY_LOCK, "8 threads <= 1.30x"}});
}
