// What this process holds on the host, remembered for as long as it holds it,
// so that a later connection (to a host started after this one's went away,
// or to the same host after this process lost its link) can bring it back:
// per host buffer, the tags the host handed out with it, its geometry, and
// the memory file of its pixels once this process has mapped it. A memory
// file outlives the host that made it, so the last pixels uploaded through
// it are still here when the host is not.
//
// Safe from any thread; a comeback holds the table's lock throughout.
#ifndef ZEL_LIB_HOLDINGS_H
#define ZEL_LIB_HOLDINGS_H

#include <cstdint>
#include <map>
#include <mutex>

#include "unique_fd.h"
#include "zel_protocol.h"

namespace zel {

struct Geometry {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t gl_format = 0;
  uint32_t gl_type = 0;
};

struct Holding {
  bool created = false;
  bool registered = false;
  wire::HoldTag created_tag{};
  wire::HoldTag registered_tag{};
  bool knows_geometry = false;  // created or mapped here
  Geometry geometry;
  UniqueFd pixels;  // the memory file as last mapped here; none before
};

class Holdings {
 public:
  void created(uint64_t id, const Geometry& geometry, const wire::HoldTag& tag);
  void registered(uint64_t id, const wire::HoldTag& tag);
  // Keeps `file` for a buffer held here (and drops it for any other).
  void mapped(uint64_t id, const Geometry& geometry, UniqueFd file);
  // Given up here: forgotten before the host is told, so that a message
  // lost with the link never brings the buffer back.
  void destroyed(uint64_t id);
  void unregistered(uint64_t id);
  // The tag that proves this process holds `id` (its creator's when it
  // created it); false when it holds nothing of it.
  bool tag_of(uint64_t id, wire::HoldTag& tag);

  // Calls `visit(id, holding)` for each holding, with the lock held; a
  // holding that holds nothing afterwards is forgotten. Stops at the first
  // visit that returns false.
  template <typename Visit>
  bool visit_all(Visit visit) {
    std::lock_guard lock(mutex_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (!visit(it->first, it->second)) return false;
      it = it->second.created || it->second.registered ? std::next(it) : held_.erase(it);
    }
    return true;
  }

  // Across fork(): held by the forking thread; the child holds nothing.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  void forget_all_locked() { held_.clear(); }

 private:
  void forget_if_empty(std::map<uint64_t, Holding>::iterator it);

  std::mutex mutex_;
  std::map<uint64_t, Holding> held_;
};

}  // namespace zel

#endif
