/*
 * Paces layer lists through a single parking place guarded by one mutex. offer() composes a list
 * at once or parks it under a new ticket; the caller then brings that ticket to take_up() once the
 * refresh is due, or to withdraw() to drop the list. Both composing paths end in compose(), which
 * sets the next refresh and passes the frame to the presenter.
 */
#include "list_composition.h"

#include <algorithm>

namespace zel::host {

namespace {
// What no layer covers, and what an empty list shows: opaque black.
constexpr uint32_t kBackground = 0xFF000000u;
}  // namespace

// A rate of 0 counts as 1 Hz, so the division is always defined; 60 Hz gives a period of about
// 16.7 ms.
ListComposition::ListComposition(Presenter& presenter, const BufferStore& store,
                                 uint32_t refresh_hz, bool unpaced)
    : presenter_(presenter),
      store_(store),
      period_(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
              std::max<uint32_t>(refresh_hz, 1)),
      unpaced_(unpaced) {}

ListOutcome ListComposition::offer(LayerList list, uint64_t& ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  ListOutcome outcome;
  if (parked_ticket_ != 0) outcome.replaced_owner = parked_.owner;
  ticket = ++tickets_;
  if (unpaced_ || Clock::now() >= next_refresh_) {
    parked_ = {};
    parked_ticket_ = 0;
    outcome.frame = compose(list);
    return outcome;
  }
  parked_ = std::move(list);  // the replaced list's buffers go with it
  parked_ticket_ = ticket;
  outcome.state = ListOutcome::State::kParked;
  outcome.due = next_refresh_;
  return outcome;
}

ListOutcome ListComposition::take_up(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  ListOutcome outcome;
  // Tickets start at 1 and are not reused, so one already composed or withdrawn also ends here.
  if (parked_ticket_ != ticket) {
    outcome.state = ListOutcome::State::kReplaced;
    return outcome;
  }
  if (Clock::now() < next_refresh_) {
    outcome.state = ListOutcome::State::kParked;
    outcome.due = next_refresh_;
    return outcome;
  }
  LayerList composing = std::move(parked_);
  parked_ = {};
  parked_ticket_ = 0;
  outcome.frame = compose(composing);
  return outcome;
}

void ListComposition::withdraw(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (parked_ticket_ != ticket) return;
  parked_ = {};
  parked_ticket_ = 0;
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
    // For buffers A, B, A the third layer stops at 0 and copies the first layer's damage; a second
    // take() would miss what the first one took.
    size_t earlier = 0;
    while (earlier < i && list.buffers[earlier] != list.buffers[i]) ++earlier;
    if (earlier < i) list.layers[i].damage = list.layers[earlier].damage;
    else list.buffers[i]->written.take(list.layers[i].damage);
  }
  const ComposedFrame frame = composer_->compose(list.layers);
  // Counted from the end of composing, and set even when no pixels came out.
  next_refresh_ = Clock::now() + period_;
  if (frame.pixels == nullptr) return 0;
  return presenter_.present(frame);
}

}  // namespace zel::host
