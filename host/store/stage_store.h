// Staging memory the host hands to guests: per connection, memory files the
// host makes and seals, into which a guest packs a rectangle and then names
// it in a staged update. The host copies the rectangle into the buffer (on
// the connection's serving thread) and then writes the update's ticket into the stage's
// control page, which gives the stage back to the guest. The host trusts no
// offset or length of the guest's: a stage is named by an id it handed out
// to that connection, its pixels always start at kStagePixelsOffset, and an
// update may not hold more than the stage. Safe from any thread.
#ifndef ZEL_HOST_STAGE_STORE_H
#define ZEL_HOST_STAGE_STORE_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "connection_id.h"
#include "shared_mapping.h"
#include "unique_fd.h"

namespace zel::host {

struct HostStage {
  uint64_t id = 0;
  ConnectionId owner = 0;
  uint64_t bytes = 0;      // pixels it holds
  SharedMapping memory;    // the control page, then the pixels
  bool in_flight = false;  // an update from it is waiting for its copy (under the store's lock)

  const uint8_t* pixels() const;
  // Gives the stage back to the guest: its control page says `ticket` was copied.
  void release(uint64_t ticket) const;
};

class StageStore {
 public:
  // The most stages and stage bytes one connection may hold.
  StageStore(uint32_t max_stages_per_connection, uint64_t max_bytes_per_connection)
      : max_stages_(max_stages_per_connection), max_bytes_(max_bytes_per_connection) {}

  // What a stage of `bytes` takes: its pixels and control page, in pages.
  static uint64_t footprint(uint64_t bytes);
  // A new stage of at least `bytes` for `owner`, with its memory file
  // (sealed against shrinking and growing; the host keeps only its mapping),
  // or a negative errno value with `why` saying why not.
  int create(ConnectionId owner, uint64_t bytes, std::shared_ptr<const HostStage>& made,
             UniqueFd& file, std::string& why);
  // For a staged update of `byte_count` bytes: the stage, when `caller` owns
  // it and no update from it is pending; it is then pending until finish().
  std::shared_ptr<const HostStage> claim(ConnectionId caller, uint64_t id, uint64_t byte_count,
                                         int& status, std::string& why);
  // The pending update of `stage` is done (copied or refused).
  void finish(const HostStage& stage, uint64_t ticket);
  // Drops the connection's stages; returns how many.
  size_t drop_connection(ConnectionId connection);

  uint64_t stage_bytes() const;

 private:
  struct Account {
    uint32_t stages = 0;
    uint64_t bytes = 0;
  };

  const uint32_t max_stages_;
  const uint64_t max_bytes_;
  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;
  uint64_t total_bytes_ = 0;
  std::map<uint64_t, std::shared_ptr<HostStage>> stages_;
  std::map<ConnectionId, Account> accounts_;
};

}  // namespace zel::host

#endif
