// The display's layer lists: a guest's list is composed into the presented
// frame on the serving thread of the guest that sent it, in its turn, at
// most once per refresh (the newest list wins; every list when unpaced).
// A list that comes before its refresh is parked until then: its thread
// serves the other connections meanwhile and takes it up again at the
// refresh. One that a newer list replaced meanwhile is answered at once
// without being composed. Once answered, the list's buffers are its guest's
// again: nothing reads them until the next list, which also takes what
// updates wrote into them since.
#ifndef ZEL_HOST_PRESENTATION_LIST_COMPOSITION_H
#define ZEL_HOST_PRESENTATION_LIST_COMPOSITION_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "buffer_store.h"
#include "composer.h"
#include "connection_id.h"
#include "presenter.h"

namespace zel::host {

// A checked list: each layer's buffer, held for as long as the list may be
// composed, and the layers drawn from them, bottom first.
struct LayerList {
  ConnectionId owner = 0;
  std::vector<BufferRef> buffers;
  std::vector<Layer> layers;
};

// What became of a list offered, or of a parked one taken up again.
struct ListOutcome {
  enum class State { kComposed, kReplaced, kParked };
  State state = State::kComposed;
  uint64_t frame = 0;  // kComposed: its frame's number (0: the display has no size yet)
  std::chrono::steady_clock::time_point due{};  // kParked: its refresh
  // offer(): the connection whose parked list this one replaced (0: none),
  // whose thread must learn it.
  ConnectionId replaced_owner = 0;
};

class ListComposition {
 public:
  using Clock = std::chrono::steady_clock;

  ListComposition(Presenter& presenter, const BufferStore& store, uint32_t refresh_hz, bool unpaced);
  ListComposition(const ListComposition&) = delete;
  ListComposition& operator=(const ListComposition&) = delete;

  // On the serving thread of the list's connection: composes `list` when the
  // refresh allows, else parks it under `ticket` until its refresh. Either
  // way it replaces the list parked before it, if any.
  ListOutcome offer(LayerList list, uint64_t& ticket);
  // On the same thread, for the list parked under `ticket`: composes it once
  // its refresh has come.
  ListOutcome take_up(uint64_t ticket);
  // The list parked under `ticket` is never composed (its guest has gone).
  void withdraw(uint64_t ticket);

 private:
  // With mutex_ held.
  uint64_t compose(LayerList& list);

  Presenter& presenter_;
  const BufferStore& store_;
  const Clock::duration period_;
  const bool unpaced_;
  std::mutex mutex_;
  std::unique_ptr<Composer> composer_;  // made when the display has its size
  LayerList parked_;            // the newest list, not composed yet
  uint64_t parked_ticket_ = 0;  // 0: none parked
  uint64_t tickets_ = 0;
  Clock::time_point next_refresh_{};
};

}  // namespace zel::host

#endif
