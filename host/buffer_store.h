// The host buffers: geometry, format, pixels (in a memory file that guests
// may map) and who holds each buffer. Every request is checked here before
// anything is touched; failures are negative errno values.
#ifndef ZEL_HOST_BUFFER_STORE_H
#define ZEL_HOST_BUFFER_STORE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "budgets.h"
#include "shared_mapping.h"
#include "unique_fd.h"

namespace zel::host {

using ConnectionId = uint64_t;

struct HostBuffer {
  uint64_t id = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t gl_format = 0;
  uint32_t gl_type = 0;
  uint32_t bpp = 0;
  uint64_t bytes = 0;           // width * height * bpp
  UniqueFd memory_file;         // holds `bytes` (rounded up to a page); none when 0
  // The host's own mapping of it; shared with the frame outputs, which may
  // still read a presented buffer after it left the store.
  std::shared_ptr<const SharedMapping> pixels;
  ConnectionId creator = 0;     // 0 once the creator destroyed it or went away
  // Connections that have it registered: held or not, never counted, as
  // the module's registrations are not.
  std::set<ConnectionId> registrations;
  uint64_t charge = 0;          // against the memory budgets (buffer_charge)
  ConnectionId charged_to = 0;  // the creator, until it goes away
  uint64_t last_update = 0;     // stamp of the latest update, 0 for none
};

struct StoreCounters {
  uint64_t uploads = 0;
  uint64_t upload_bytes = 0;
};

class BufferStore {
 public:
  // Ids are 64 random bits from the kernel, never 0 and never one in use:
  // an id is the right to use its buffer, so no guest may guess another's.
  explicit BufferStore(const Budgets& budgets) : budgets_(budgets) {}

  // 0 with the new buffer's id in `id`, or a negative errno value with `why`
  // saying why not; wire::kBudgetRefusal with the budget hit in `budget`.
  int create(ConnectionId owner, int32_t width, int32_t height, uint32_t gl_format,
             uint32_t gl_type, uint64_t& id, wire::Budget& budget, std::string& why);
  // The creator gives the buffer up; it goes when nobody has it registered.
  int destroy(ConnectionId caller, uint64_t id, std::string& why);
  int register_use(ConnectionId caller, uint64_t id, std::string& why);
  int unregister_use(ConnectionId caller, uint64_t id, std::string& why);
  // The pixels of a rectangle were written into the buffer's memory file.
  int update(ConnectionId caller, uint64_t id, int32_t left, int32_t top, int32_t width,
             int32_t height, uint32_t gl_format, uint32_t gl_type, uint64_t byte_count,
             std::string& why);
  // The buffer, when `caller` created it or has it registered; else null.
  const HostBuffer* accessible(ConnectionId caller, uint64_t id, int& status, std::string& why) const;
  const HostBuffer* find(uint64_t id) const;

  // Drops the connection's registrations and creations; returns how many
  // buffers went with it.
  size_t drop_connection(ConnectionId connection);

  // The buffer of this size updated most recently, or null; looked up, not
  // searched for, since it is asked for on every post.
  const HostBuffer* latest_updated(int32_t width, int32_t height) const;

  // Called with each buffer just before it leaves the store.
  void set_release_observer(std::function<void(const HostBuffer&)> observer) {
    release_observer_ = std::move(observer);
  }

  size_t live_buffers() const { return buffers_.size(); }
  uint64_t buffer_bytes() const { return pixel_bytes_; }      // pixels of the live buffers
  uint64_t charged_bytes() const { return charged_bytes_; }   // what the memory budgets count
  uint32_t buffer_files() const { return buffer_files_; }
  const StoreCounters& counters() const { return counters_; }

 private:
  // What one connection has made the store hold, and the buffers it is
  // tied to (created, registered or charged), so that its end touches
  // those alone.
  struct Account {
    uint32_t buffers = 0;
    uint64_t bytes = 0;
    std::set<uint64_t> tied;
  };
  using Index = std::tuple<int32_t, int32_t, uint64_t, uint64_t>;  // width, height, stamp, id

  HostBuffer* lookup(uint64_t id, std::string& why);
  int new_id(uint64_t& id, std::string& why);
  wire::Budget over_budget(ConnectionId owner, uint64_t charge, bool needs_file,
                           std::string& why) const;
  void untie_if_unrelated(ConnectionId connection, const HostBuffer& buffer);
  void release_if_unheld(std::map<uint64_t, std::unique_ptr<HostBuffer>>::iterator it);

  const Budgets& budgets_;
  uint64_t pixel_bytes_ = 0;
  uint64_t charged_bytes_ = 0;
  uint32_t buffer_files_ = 0;
  std::map<ConnectionId, Account> accounts_;
  std::set<Index> by_update_;  // buffers that have been updated
  // Random ids fetched ahead, so that a create rarely costs a system call.
  uint64_t random_ids_[32] = {};
  size_t spare_ids_ = 0;
  uint64_t update_stamp_ = 0;
  StoreCounters counters_;
  std::function<void(const HostBuffer&)> release_observer_;
  std::map<uint64_t, std::unique_ptr<HostBuffer>> buffers_;
};

}  // namespace zel::host

#endif
