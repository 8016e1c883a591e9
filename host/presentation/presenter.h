// What the display shows: post picks the display-sized buffer updated most
// recently and presents it. Like a display controller scanning out its front
// buffer, the host reads that buffer's pixels only when an output wants a
// picture of them, and not on the serving thread: the post hands the buffer
// to the frame-output pipeline (outputs/), which keeps its pixels alive
// while it reads them, so that the last frame stays when the buffer goes.
#ifndef ZEL_HOST_PRESENTER_H
#define ZEL_HOST_PRESENTER_H

#include <atomic>
#include <cstdint>
#include <string>

#include "buffer_store.h"
#include "options.h"
#include "outputs/frame_pipeline.h"

namespace zel::host {

class Presenter {
 public:
  explicit Presenter(const Options& options)
      : outputs_(options.outputs, options.display_width, options.display_height) {}

  // Starts the outputs; false with `why` when one cannot start.
  bool start(std::string& why) { return outputs_.start(why); }
  // One post: presents the latest display-sized buffer of `store`, if any;
  // otherwise the previous frame stays. Whether it presented one.
  bool post(const BufferStore& store);
  // Asks for the latest frame in the snapshot file, when one is configured.
  void write_snapshot() { outputs_.request_snapshot(); }
  // A closed window opens again.
  void reopen_window() { outputs_.reopen(); }
  // Called before `buffer` leaves the store.
  void buffer_released(const HostBuffer& buffer) { outputs_.buffer_released(buffer); }
  // The last snapshot is written, every output finished.
  void finish() { outputs_.finish(); }

  FramePipeline& outputs() { return outputs_; }
  uint64_t frames() const { return frames_.load(std::memory_order_relaxed); }
  uint64_t posts() const { return posts_.load(std::memory_order_acquire); }
  uint64_t presented_id() const { return presented_id_.load(std::memory_order_relaxed); }

 private:
  FramePipeline outputs_;
  // Posts come from every serving thread.
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> posts_{0};
  std::atomic<uint64_t> presented_id_{0};
};

}  // namespace zel::host

#endif
