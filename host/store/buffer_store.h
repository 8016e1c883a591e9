// The host buffers: geometry, format, pixels (in a memory file that guests
// may map) and who holds each buffer. Every request is checked here before
// anything is touched; failures are negative errno values.
#ifndef ZEL_HOST_BUFFER_STORE_H
#define ZEL_HOST_BUFFER_STORE_H

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "budgets.h"
#include "damage_log.h"
#include "connection_id.h"
#include "shared_mapping.h"
#include "unique_fd.h"

namespace zel::host {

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
  mutable uint64_t last_update = 0;  // stamp of the latest update, 0 for none (the store's index lock)
  // Brought back by a holder that kept no pixels: the next holder to come
  // back with them fills it, unless an update came first.
  mutable std::atomic<bool> awaiting_pixels{false};
  // The host's count of bytes unpacked from stages when it last unpacked
  // into this buffer, 0 for never (the Unpacker's).
  mutable std::atomic<uint64_t> last_unpack{0};
  // The rectangles updates wrote since a composition last took them.
  mutable DamageLog written;
};

struct StoreCounters {
  uint64_t uploads = 0;
  uint64_t upload_bytes = 0;
  uint64_t staged_uploads = 0;  // of the uploads, those copied from staging memory
};

using BufferRef = std::shared_ptr<const HostBuffer>;

// The stripe of this thread for what every serving thread writes on each
// update (a reader's lock, counters): each stripe has a cache line of its
// own, so that threads on different processors do not take one line in turn.
inline constexpr size_t kStripes = 16;
size_t own_stripe();

// A reader-writer lock that lets a waiting writer in before readers that
// come after it: serving threads look at the store all the time, and a
// create or a connection's end must not wait for a gap among them. A reader
// takes its thread's stripe; a writer takes every stripe.
class WriterFirstMutex {
 public:
  WriterFirstMutex() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    for (Stripe& stripe : stripes_) pthread_rwlock_init(&stripe.lock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~WriterFirstMutex() {
    for (Stripe& stripe : stripes_) pthread_rwlock_destroy(&stripe.lock);
  }
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock() {
    for (Stripe& stripe : stripes_) pthread_rwlock_wrlock(&stripe.lock);
  }
  void unlock() {
    for (Stripe& stripe : stripes_) pthread_rwlock_unlock(&stripe.lock);
  }
  void lock_shared() { pthread_rwlock_rdlock(&stripes_[own_stripe()].lock); }
  void unlock_shared() { pthread_rwlock_unlock(&stripes_[own_stripe()].lock); }

 private:
  struct alignas(64) Stripe {
    pthread_rwlock_t lock;
  };
  Stripe stripes_[kStripes];
};

class BufferStore {
 public:
  // Ids are 64 random bits from the kernel, never 0 and never one in use:
  // an id is the right to use its buffer, so no guest may guess another's.
  // Only buffers of the display's size can be presented: only they are
  // kept in the presentation index, so that updating any other buffer
  // touches nothing that all buffers share. A display of 0x0 has no size
  // yet: until fix_display() gives it one, every updated buffer is indexed.
  BufferStore(const Budgets& budgets, int32_t display_width, int32_t display_height)
      : budgets_(budgets), display_width_(display_width), display_height_(display_height) {}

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
  // The two halves of an update, for one whose pixels the host copies
  // later: whether the rectangle fits the buffer, and, once the pixels are
  // in, that it happened (nothing if the buffer has left the store).
  static int check_update(const HostBuffer& buffer, int32_t left, int32_t top, int32_t width,
                          int32_t height, uint32_t gl_format, uint32_t gl_type,
                          uint64_t byte_count, std::string& why);
  void record_update(const HostBuffer& buffer, const Rect& written, uint64_t bytes, bool staged);
  // The buffer, when `caller` created it or has it registered; else null.
  // What a reference holds stays valid after the buffer has left the store.
  BufferRef accessible(ConnectionId caller, uint64_t id, int& status, std::string& why) const;
  BufferRef find(uint64_t id) const;

  // Whose connection `connection` is: what it holds also counts against
  // that user's budgets. Called before the connection's first request.
  void open_account(ConnectionId connection, uid_t uid);

  // Memory a connection holds beside its buffers (its stages), charged
  // against the same memory budgets until the connection ends:
  // wire::kBudgetRefusal with the budget hit in `budget`, or 0.
  int charge_memory(ConnectionId owner, uint64_t bytes, wire::Budget& budget, std::string& why);
  void refund_memory(ConnectionId owner, uint64_t bytes);

  // A buffer that `caller` held on an earlier connection (its tag already
  // checked). Its creator makes it again with the request's id and geometry,
  // charged as a create, or takes over the one still here; a registration
  // holds it, or waits for it to come back (at most as many as the
  // connection may create). `fill`: the caller is to copy the pixels it kept
  // into the buffer's memory file. Statuses as for create.
  int bring_back(ConnectionId caller, const wire::ComebackRequest& request, bool& fill,
                 wire::Budget& budget, std::string& why);

  // Drops the connection's registrations and creations (and what
  // charge_memory charged it); returns how many buffers went with it.
  size_t drop_connection(ConnectionId connection);

  // The display-sized buffer updated most recently, or null; looked up, not
  // searched for, since it is asked for on every post.
  BufferRef latest_shown() const;

  // Called with each buffer just before it leaves the store, with the
  // store's lock held; set before the store is shared.
  void set_release_observer(std::function<void(const HostBuffer&)> observer) {
    release_observer_ = std::move(observer);
  }

  // The size of the largest buffer `connection` created or registered, a
  // guest's screen as far as the host can tell; false when it holds none.
  // `display_sized` says whether one of them has the display's size.
  bool largest_held(ConnectionId connection, int32_t& width, int32_t& height,
                    bool& display_sized) const;

  // Gives a display that has no size yet its size (once; false when it had
  // one), keeping in the presentation index only the buffers of that size.
  bool fix_display(int32_t width, int32_t height);
  void display_size(int32_t& width, int32_t& height) const;

  size_t live_buffers() const;
  uint64_t buffer_bytes() const;   // pixels of the live buffers
  uint64_t charged_bytes() const;  // what the memory budgets count
  uint32_t buffer_files() const;
  StoreCounters counters() const;

 private:
  // What one connection has made the store hold, and the buffers it is
  // tied to (created, registered or charged), so that its end touches
  // those alone.
  struct Account {
    uid_t uid = 0;             // whose connection it is (open_account)
    uint32_t buffers = 0;
    uint64_t bytes = 0;        // charged, its buffers' and other memory's
    uint64_t other_bytes = 0;  // of `bytes`, what is not a buffer's
    std::set<uint64_t> tied;
    std::set<uint64_t> awaited;  // registrations brought back before their buffers
  };
  // What the connections of one user hold together: their accounts' sums.
  struct UserAccount {
    uint32_t buffers = 0;
    uint64_t bytes = 0;
  };
  using Index = std::pair<uint64_t, uint64_t>;  // stamp, id

  // Called with the lock held (shared or not).
  HostBuffer* lookup(uint64_t id, std::string& why) const;
  int new_id(uint64_t& id, std::string& why);
  wire::Budget over_budget(ConnectionId owner, uint64_t charge, bool needs_file,
                           std::string& why) const;
  // The budgets of `owner` and, `with_user`, of its user alone.
  wire::Budget over_holder_budgets(ConnectionId owner, uint64_t charge, bool with_user,
                                   std::string& why) const;
  // The stored entry (null when refused), for callers to take a reference
  // only where they keep the buffer past the lock.
  const std::shared_ptr<HostBuffer>* accessible_locked(ConnectionId caller, uint64_t id, int& status,
                                                       std::string& why) const;
  // Adds (+1) or takes back (-1) what `buffer` is charged against the budgets.
  void charge_for(const HostBuffer& buffer, int sign);
  // Adds to (or, negative, takes from) what a connection and its user hold.
  void count(Account& account, int64_t buffers, int64_t bytes);
  void untie_if_unrelated(ConnectionId connection, const HostBuffer& buffer);
  // With the lock held (shared or not).
  void stamp(const HostBuffer& buffer, uint64_t bytes, bool staged);
  bool shown_on_display(const HostBuffer& buffer) const {
    return display_width_ == 0 || (buffer.width == display_width_ && buffer.height == display_height_);
  }
  using Buffers = std::unordered_map<uint64_t, std::shared_ptr<HostBuffer>>;
  void release_if_unheld(Buffers::iterator it);
  // With the lock held.
  int bring_back_creator(ConnectionId caller, const wire::ComebackRequest& request, bool& fill,
                         wire::Budget& budget, std::string& why, std::unique_lock<WriterFirstMutex>& lock);
  int bring_back_registration(ConnectionId caller, uint64_t id, bool has_pixels, bool& fill,
                              wire::Budget& budget, std::string& why);
  void take_over(ConnectionId caller, HostBuffer& buffer);

  const Budgets& budgets_;
  // Under mutex_: written with it taken whole, read with it shared.
  int32_t display_width_, display_height_;
  // Threads serve many connections at once. The lock is taken shared by
  // what only looks (an update's checks, a map, a post) and whole by what
  // makes, gives up or drops buffers; the presentation index and the stamps
  // it orders have a lock of their own, so that updates of different
  // buffers share the store's. Counters are atomic, a set per stripe.
  mutable WriterFirstMutex mutex_;
  mutable std::mutex index_mutex_;
  uint64_t pixel_bytes_ = 0;
  uint64_t charged_bytes_ = 0;
  uint32_t buffer_files_ = 0;
  // Live and being made: a create makes its file outside the lock, so the
  // total budget counts it from its check on, not from its insertion.
  size_t charged_buffers_ = 0;
  std::map<ConnectionId, Account> accounts_;
  std::map<uid_t, UserAccount> users_;
  std::set<Index> by_update_;  // updated buffers that the display can show
  // Random ids fetched ahead, so that a create rarely costs a system call.
  uint64_t random_ids_[32] = {};
  size_t spare_ids_ = 0;
  uint64_t update_stamp_ = 0;  // under index_mutex_, as are by_update_ and last_update
  struct alignas(64) CounterStripe {
    std::atomic<uint64_t> uploads{0}, upload_bytes{0}, staged_uploads{0};
  };
  CounterStripe counters_[kStripes];
  std::function<void(const HostBuffer&)> release_observer_;
  // By id: a hash of ids that are random bits (new_id), which no guest picks.
  Buffers buffers_;
  // Registrations brought back before their buffers, by id.
  std::map<uint64_t, std::set<ConnectionId>> awaited_;
};

}  // namespace zel::host

#endif
