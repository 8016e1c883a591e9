// What the display shows: post picks the display-sized buffer updated most
// recently and converts it into the current frame; PNG files are written from
// that frame on request and, optionally, every Nth frame.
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
  void write_snapshot();

  uint64_t frames() const { return frames_; }
  uint64_t posts() const { return posts_; }
  uint64_t presented_id() const { return presented_id_; }

 private:
  const Options& options_;
  Frame frame_;
  uint64_t frames_ = 0;
  uint64_t posts_ = 0;
  uint64_t presented_id_ = 0;
};

}  // namespace zel::host

#endif
