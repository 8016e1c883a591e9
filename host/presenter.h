// What the display shows: post picks the display-sized buffer updated most
// recently and presents it. Like a display controller scanning out its front
// buffer, the presenter reads that buffer's pixels only when it needs a
// picture of them (a PNG on request and, optionally, every Nth frame), so a
// post costs no copy. A presented buffer that goes away is converted first,
// so that the last frame stays.
#ifndef ZEL_HOST_PRESENTER_H
#define ZEL_HOST_PRESENTER_H

#include <cstdint>
#include <string>

#include "buffer_store.h"
#include "frame.h"
#include "options.h"

namespace zel::host {

class Presenter {
 public:
  explicit Presenter(const Options& options) : options_(options) {}

  // One post: presents the latest display-sized buffer of `store`, if any;
  // otherwise the previous frame stays.
  void post(const BufferStore& store);
  // Writes the latest frame to the snapshot file, when one is configured.
  void write_snapshot(const BufferStore& store);
  // Called before `buffer` leaves the store.
  void buffer_released(const HostBuffer& buffer);

  uint64_t frames() const { return frames_; }
  uint64_t posts() const { return posts_; }
  uint64_t presented_id() const { return presented_id_; }

 private:
  // The presented frame as a picture: converted from the presented buffer
  // when wanted, kept as it is once that buffer is gone.
  const Frame& picture(const BufferStore& store);

  const Options& options_;
  Frame frame_;
  bool frame_frozen_ = false;  // the presented buffer is gone; frame_ holds it
  uint64_t frames_ = 0;
  uint64_t posts_ = 0;
  uint64_t presented_id_ = 0;
};

}  // namespace zel::host

#endif
