// The display's layer lists: a guest's list is composed into the presented
// frame on the serving thread of the guest that sent it, in its turn, at
// most once per refresh (the newest list wins; every list when unpaced).
// A list that comes before its refresh waits on that thread for it, at most
// one refresh period, and is answered then; one that a newer list replaced
// meanwhile is answered at once without being composed. Once answered, the
// list's buffers are its guest's again: nothing reads them until the next
// list, which also takes what updates wrote into them since.
#ifndef ZEL_HOST_PRESENTATION_LIST_COMPOSITION_H
#define ZEL_HOST_PRESENTATION_LIST_COMPOSITION_H

#include <chrono>
#include <condition_variable>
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

class ListComposition {
 public:
  ListComposition(Presenter& presenter, const BufferStore& store, uint32_t refresh_hz, bool unpaced);
  ListComposition(const ListComposition&) = delete;
  ListComposition& operator=(const ListComposition&) = delete;

  // On the serving thread of the list's connection: composes `list` when the
  // refresh allows. The number of the frame composed from it, or 0 when a
  // newer list replaced it first (or the display has no size yet).
  uint64_t show(LayerList list);

 private:
  using Clock = std::chrono::steady_clock;
  // With mutex_ held.
  uint64_t compose(LayerList& list);

  Presenter& presenter_;
  const BufferStore& store_;
  const Clock::duration period_;
  const bool unpaced_;
  std::mutex mutex_;
  std::condition_variable replaced_;
  std::unique_ptr<Composer> composer_;  // made when the display has its size
  LayerList pending_;            // the newest list, not composed yet
  uint64_t pending_serial_ = 0;  // 0: none pending
  uint64_t serial_ = 0;
  Clock::time_point next_refresh_{};
};

}  // namespace zel::host

#endif
