/*
 * Jobs pass from submit() to the worker threads through a deque under one mutex, or run in the
 * submitter when no workers are running. The copy and `done` happen outside that mutex.
 */
#include "copy_queue.h"

#include <cstring>

namespace zel::host {

void CopyQueue::start(unsigned threads) {
  std::lock_guard lock(mutex_);
  running_ = threads > 0;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

void CopyQueue::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    // Taken out under the lock but joined without it, since the workers need the mutex to drain
    // the queue; a second stop() finds nothing to join.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void CopyQueue::submit(CopyJob job) {
  {
    std::unique_lock lock(mutex_);
    if (running_) {
      jobs_.push_back(std::move(job));
      lock.unlock();
      wake_.notify_one();
      return;
    }
  }
  run(job);
}

void CopyQueue::run(CopyJob& job) {
  const uint8_t* source = job.stage->pixels();
  uint8_t* target = job.target->data() + job.target_offset;
  if (job.row_bytes == job.target_stride) {
    std::memcpy(target, source, job.row_bytes * job.rows);
  } else {
    for (size_t y = 0; y < job.rows; ++y)
      std::memcpy(target + y * job.target_stride, source + y * job.row_bytes, job.row_bytes);
  }
  job.done();
}

void CopyQueue::work() {
  for (;;) {
    CopyJob job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !running_ || !jobs_.empty(); });
      // With jobs left after stop(), a worker goes on until the deque is empty.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run(job);
  }
}

}  // namespace zel::host
