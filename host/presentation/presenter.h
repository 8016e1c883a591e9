// What the display shows: post picks the display-sized buffer updated most
// recently and presents it. Like a display controller scanning out its front
// buffer, the host reads that buffer's pixels only when an output wants a
// picture of them, and not on the serving thread: the post hands the buffer
// to the frame outputs (a FrameSink), which keep its pixels alive
// while it reads them, so that the last frame stays when the buffer goes.
#ifndef ZEL_HOST_PRESENTER_H
#define ZEL_HOST_PRESENTER_H

#include <atomic>
#include <cstdint>

#include "buffer_store.h"
#include "composer.h"
#include "frame_sink.h"

namespace zel::host {

class Presenter {
 public:
  explicit Presenter(FrameSink& outputs) : outputs_(outputs) {}

  // One post: presents the latest display-sized buffer of `store`, if any;
  // otherwise the previous frame stays. Whether it presented one.
  bool post(const BufferStore& store);
  // A frame composed from a layer list, presented as the next frame: its number.
  uint64_t present(const ComposedFrame& composed);

  uint64_t frames() const { return frames_.load(std::memory_order_relaxed); }
  uint64_t posts() const { return posts_.load(std::memory_order_acquire); }
  uint64_t presented_id() const { return presented_id_.load(std::memory_order_relaxed); }

 private:
  FrameSink& outputs_;
  // Posts come from every serving thread.
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> posts_{0};
  std::atomic<uint64_t> presented_id_{0};
};

}  // namespace zel::host

#endif
