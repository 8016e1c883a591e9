/*
 * Worker threads take copy jobs from one queue, oldest first, and call a job's done once its rows
 * are in place; without workers the submitting thread does the copy itself.
 */
#include "copy_queue.h"

#include <cstring>

namespace zel::host {

void CopyQueue::start(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

void CopyQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

// threads_ is read without the mutex, so start and stop must not overlap a submit.
void CopyQueue::submit(CopyJob job) {
  if (threads_.empty()) return run(job);
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void CopyQueue::run(CopyJob& job) {
  const uint8_t* source = job.stage->pixels();
  uint8_t* target = job.target->data() + job.target_offset;
  // Stage rows are packed. With 400-byte rows and a target stride of 512, row 2 goes from offset
  // 800 to 1024.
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
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // A stopping worker leaves only once the queue is empty, so jobs submitted before stop still
      // run.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run(job);
  }
}

}  // namespace zel::host
