#include "list_composition.h"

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

ListComposition::~ListComposition() { stop(); }

void ListComposition::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (late_writes_.joinable()) late_writes_.join();
}

uint64_t ListComposition::show(LayerList list) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Started by the first list, on a serving thread, so that it inherits the
  // signals blocked there (the main thread takes them from a signalfd).
  if (!late_writes_.joinable() && !stopping_) late_writes_ = std::thread([this] { run(); });
  const uint64_t mine = ++serial_;
  pending_ = std::move(list);
  pending_serial_ = mine;
  // A list still waiting for the refresh learns that it was replaced.
  changed_.notify_all();
  if (!unpaced_)
    while (pending_serial_ == mine && !stopping_ && Clock::now() < next_refresh_)
      changed_.wait_until(lock, next_refresh_);
  if (pending_serial_ != mine) return 0;
  pending_serial_ = 0;
  LayerList composing = std::move(pending_);
  pending_ = {};
  // Listed before its buffers' writes are taken, so that a write landing
  // while it is composed is composed at the next refresh.
  mark_listed(shown_, false);
  mark_listed(composing, true);
  shown_written_.store(false);
  const uint64_t frame = compose(composing);
  shown_ = std::move(composing);
  changed_.notify_all();
  return frame;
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

void ListComposition::mark_listed(const LayerList& list, bool listed) {
  for (const BufferRef& buffer : list.buffers) buffer->listed.store(listed, std::memory_order_relaxed);
}

void ListComposition::written() {
  // Once per composed frame: the first write after it wakes the thread.
  if (shown_written_.exchange(true)) return;
  { std::lock_guard<std::mutex> lock(mutex_); }  // the thread waits, or sees the flag
  changed_.notify_all();
}

void ListComposition::forget(ConnectionId connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shown_.owner != connection) return;
  mark_listed(shown_, false);
  shown_ = {};
}

void ListComposition::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Written into, and no list waiting for the refresh (whose composition
    // takes the same writes).
    const auto due = [this] { return shown_written_.load() && pending_serial_ == 0; };
    changed_.wait(lock, [&] { return stopping_ || due(); });
    while (!stopping_ && due() && Clock::now() < next_refresh_)
      changed_.wait_until(lock, next_refresh_);
    if (stopping_) return;
    if (!due()) continue;
    shown_written_.store(false);
    if (!shown_.buffers.empty()) compose(shown_);
  }
}

}  // namespace zel::host
