/*
 * Counts every post, but numbers and presents a frame only when the store finds a matching buffer.
 */
#include "presenter.h"

namespace zel::host {

void Presenter::post(const BufferStore& store) {
  ++posts_;
  const HostBuffer* shown = store.latest_updated(options_.display_width, options_.display_height);
  if (shown == nullptr) return;
  ++frames_;
  presented_id_ = shown->id;
  outputs_.present(*shown, frames_);
}

}  // namespace zel::host
