/*
 * Numbers frames and hands their pixels to the outputs, whether from a posted buffer or a composed
 * list. Both paths draw on one atomic counter, so no two frames share a number.
 */
#include "presenter.h"

#include "gl_formats.h"

namespace zel::host {

bool Presenter::post(const BufferStore& store) {
  const BufferRef shown = store.latest_shown();
  if (shown != nullptr) {
    // fetch_add returns the old count, so the first frame is 1.
    const uint64_t frame = frames_.fetch_add(1, std::memory_order_relaxed) + 1;
    presented_id_.store(shown->id, std::memory_order_relaxed);
    outputs_.present({shown->pixels, shown->width, shown->height, shown->gl_format, shown->gl_type},
                     frame);
  }
  // Counted last: whoever sees the post counted (on another serving thread)
  // sees what it presented.
  posts_.fetch_add(1, std::memory_order_release);
  return shown != nullptr;
}

uint64_t Presenter::present(const ComposedFrame& composed) {
  const uint64_t frame = frames_.fetch_add(1, std::memory_order_relaxed) + 1;
  // No single buffer stands behind a composed frame, hence 0.
  presented_id_.store(0, std::memory_order_relaxed);
  outputs_.present({composed.pixels, composed.width, composed.height, kGlRgba, kGlUnsignedByte},
                   frame);
  return frame;
}

}  // namespace zel::host
