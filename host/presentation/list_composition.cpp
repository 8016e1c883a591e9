#include "list_composition.h"

#include <algorithm>

namespace zel::host {

namespace {
// What no layer covers, and what an empty list shows: opaque black.
constexpr uint32_t kBackground = 0xFF000000u;
}  // namespace

ListComposition::ListComposition(Presenter& presenter, const BufferStore& store,
                                 uint32_t refresh_hz, bool unpaced)
    : presenter_(presenter),
      store_(store),
      period_(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
              std::max<uint32_t>(refresh_hz, 1)),
      unpaced_(unpaced) {}

uint64_t ListComposition::show(LayerList list) {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t mine = ++serial_;
  pending_ = std::move(list);
  pending_serial_ = mine;
  // A list still waiting for the refresh learns that it was replaced.
  replaced_.notify_all();
  if (!unpaced_)
    while (pending_serial_ == mine && Clock::now() < next_refresh_)
      replaced_.wait_until(lock, next_refresh_);
  if (pending_serial_ != mine) return 0;
  pending_serial_ = 0;
  LayerList composing = std::move(pending_);
  pending_ = {};
  return compose(composing);
}

uint64_t ListComposition::compose(LayerList& list) {
  if (composer_ == nullptr) {
    int32_t width = 0, height = 0;
    store_.display_size(width, height);
    if (width == 0 || height == 0) return 0;
    composer_ = std::make_unique<Composer>(width, height, kBackground);
  }
  // What each buffer's updates wrote since it was last composed, taken once
  // for the layers that show the same buffer.
  for (size_t i = 0; i < list.layers.size(); ++i) {
    size_t earlier = 0;
    while (earlier < i && list.buffers[earlier] != list.buffers[i]) ++earlier;
    if (earlier < i) list.layers[i].damage = list.layers[earlier].damage;
    else list.buffers[i]->written.take(list.layers[i].damage);
  }
  const ComposedFrame frame = composer_->compose(list.layers);
  next_refresh_ = Clock::now() + period_;
  if (frame.pixels == nullptr) return 0;
  return presenter_.present(frame);
}

}  // namespace zel::host
