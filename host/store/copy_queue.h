// Copies of staged rectangles into host buffers, on threads of their own, so
// that the serving threads spend no time on pixels. Each job copies packed
// rows from a stage into a buffer's memory and then runs its `done`. With no
// threads started (a host driven without its serving loop, as the fuzzer
// does) a job runs at once on the caller's thread.
#ifndef ZEL_HOST_COPY_QUEUE_H
#define ZEL_HOST_COPY_QUEUE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shared_mapping.h"
#include "stage_store.h"

namespace zel::host {

struct CopyJob {
  std::shared_ptr<const HostStage> stage;
  std::shared_ptr<const SharedMapping> target;  // the buffer's pixels
  size_t target_offset = 0;                     // of the rectangle's first pixel
  size_t row_bytes = 0;
  size_t target_stride = 0;
  size_t rows = 0;
  std::function<void()> done;
};

class CopyQueue {
 public:
  CopyQueue() = default;
  ~CopyQueue() { stop(); }
  CopyQueue(const CopyQueue&) = delete;
  CopyQueue& operator=(const CopyQueue&) = delete;

  void start(unsigned threads);
  // Runs every job queued, then ends the threads; later jobs run at once.
  void stop();
  void submit(CopyJob job);

 private:
  static void run(CopyJob& job);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<CopyJob> jobs_;
  bool running_ = false;  // jobs go to the threads; otherwise they run at once
  std::vector<std::thread> threads_;
};

}  // namespace zel::host

#endif
