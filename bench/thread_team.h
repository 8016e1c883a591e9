// N threads of a benchmark that each time their own batch of an operation,
// so that an iteration's time is what each thread saw and waking the
// threads costs nothing measured; and plain arithmetic on N threads, the
// machine's own figure for how well N threads run side by side.
#ifndef ZEL_BENCH_THREAD_TEAM_H
#define ZEL_BENCH_THREAD_TEAM_H

#include <benchmark/benchmark.h>
#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

inline int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// N threads that each run `operation` `batch` times per iteration and time
// themselves; the iteration's time is the mean time of the batch as each
// thread saw it, so waking the threads costs nothing measured.
class ThreadTeam {
 public:
  using Operation = std::function<void()>;

  ThreadTeam(int threads, std::function<Operation()> make_operation) {
    for (int i = 0; i < threads; ++i)
      workers_.emplace_back([this, operation = make_operation()] { work(operation); });
  }
  ~ThreadTeam() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      ++generation_;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  // Seconds per batch, averaged over the threads.
  double run(int batch) {
    {
      std::lock_guard lock(mutex_);
      batch_ = batch;
      busy_ = workers_.size();
      total_ns_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    return double(total_ns_) / 1e9 / double(workers_.size());
  }

 private:
  void work(const Operation& operation) {
    uint64_t seen = 0;
    for (;;) {
      int batch;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        if (stopping_) return;
        batch = batch_;
      }
      const int64_t start = monotonic_ns();
      for (int i = 0; i < batch; ++i) operation();
      const int64_t spent = monotonic_ns() - start;
      std::lock_guard lock(mutex_);
      total_ns_ += spent;
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  uint64_t generation_ = 0;
  bool stopping_ = false;
  int batch_ = 0;
  size_t busy_ = 0;
  int64_t total_ns_ = 0;
  std::vector<std::thread> workers_;
};

inline void run_team(benchmark::State& state, int batch, std::function<ThreadTeam::Operation()> make) {
  ThreadTeam team(static_cast<int>(state.range(0)), std::move(make));
  for (auto _ : state) state.SetIterationTime(team.run(batch));
}


// Benchmark argument 0 is the number of threads; use with UseManualTime().
// Arithmetic that touches no shared memory: what the machine itself allows
// N threads.
inline void ArithmeticOnThreads(benchmark::State& state) {
  run_team(state, 64, [] {
    return [] {
      uint32_t x = 1;
      for (int i = 0; i < 1000; ++i) {
        x = x * 1664525u + 1013904223u;
        benchmark::DoNotOptimize(x);
      }
    };
  });
}

}  // namespace bench

#endif
