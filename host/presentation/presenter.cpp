#include "presenter.h"

namespace zel::host {

bool Presenter::post(const BufferStore& store) {
  const BufferRef shown = store.latest_shown();
  if (shown != nullptr) {
    const uint64_t frame = frames_.fetch_add(1, std::memory_order_relaxed) + 1;
    presented_id_.store(shown->id, std::memory_order_relaxed);
    outputs_.present(*shown, frame);
  }
  // Counted last: whoever sees the post counted (on another serving thread)
  // sees what it presented.
  posts_.fetch_add(1, std::memory_order_release);
  return shown != nullptr;
}

}  // namespace zel::host
