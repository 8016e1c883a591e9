// The buffer table: creates, holds, comebacks, updates and their charges
// against the budgets, and what the presenter and the counters read.
#include "buffer_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "page_size.h"
#include "zel_protocol.h"

namespace zel::host {

namespace {

std::string describe(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Cuts the text at 255 characters instead of failing, so a long message loses its end but stays
// terminated.
std::string describe(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Every guest that maps a buffer maps this file: sealed before anyone else
// sees it, so that no holder can shrink it under another's mapping (which
// would fault in the host or the other guest), grow it past its charge, or
// add seals of its own (a write seal would keep others from mapping it).
constexpr int kPixelFileSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// A memory file of at least `bytes`, mapped read-write into the host.
int make_pixel_file(HostBuffer& buffer, std::string& why) {
  // An empty buffer has neither file nor mapping. charge_for() goes by the same test, so it counts
  // no file for one either.
  if (buffer.bytes == 0) return 0;
  // The mapping covers whole pages: with pages of 4096 bytes, a buffer of 5000 bytes gets a file
  // of 8192.
  const uint64_t length = round_up_to_page(buffer.bytes);
  UniqueFd fd(memfd_create("zel-host-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) {
    // Kept before the message is built, as the calls that build it may change errno.
    const int error = errno;
    why = describe("memfd_create: %s", std::strerror(error));
    return -error;
  }
  if (ftruncate(fd.get(), static_cast<off_t>(length)) != 0) {
    const int error = errno;
    why = describe("ftruncate to %llu bytes: %s", static_cast<unsigned long long>(length),
                   std::strerror(error));
    return -error;
  }
  // Has to follow ftruncate: the file starts empty, and the grow seal would forbid giving it its
  // length.
  if (fcntl(fd.get(), F_ADD_SEALS, kPixelFileSeals) != 0) {
    const int error = errno;
    why = describe("sealing the memory file: %s", std::strerror(error));
    return -error;
  }
  Result<SharedMapping> pixels = SharedMapping::map(fd, length, PROT_READ | PROT_WRITE);
  if (!pixels.ok()) {
    why = describe("mmap of %llu bytes: %s", static_cast<unsigned long long>(length),
                   std::strerror(-pixels.status()));
    return pixels.status();
  }
  // The buffer is touched only after every step has succeeded, so a failure leaves it without file
  // or mapping.
  buffer.memory_file = std::move(fd);
  buffer.pixels = std::make_shared<const SharedMapping>(std::move(*pixels));
  return 0;
}

// A creator of 0 means the buffer was given up, so it is tested first: otherwise a caller id of 0
// would match each destroyed buffer.
bool holds(const HostBuffer& buffer, ConnectionId caller) {
  return (buffer.creator != 0 && buffer.creator == caller) || buffer.registrations.count(caller) != 0;
}

// A buffer of that geometry, created by `owner`, not yet in the store; null
// with `why` for a geometry the host does not keep.
std::shared_ptr<HostBuffer> new_buffer(ConnectionId owner, int32_t width, int32_t height,
                                       uint32_t gl_format, uint32_t gl_type, std::string& why) {
  const uint32_t bpp = wire::bytes_per_pixel(gl_format, gl_type);
  if (bpp == 0) {
    why = describe("format 0x%x type 0x%x is not one the host keeps", gl_format, gl_type);
    return nullptr;
  }
  uint64_t bytes = 0;
  // The bound leaves two pages of headroom below the 64-bit limit, so that rounding the size up to
  // a page cannot wrap to a small number.
  if (!wire::rectangle_bytes(width, height, bpp, &bytes) || bytes > UINT64_MAX - 2 * kPageBytes) {
    why = describe("size %dx%d is not a size", width, height);
    return nullptr;
  }
  auto buffer = std::make_shared<HostBuffer>();
  buffer->width = width;
  buffer->height = height;
  buffer->gl_format = gl_format;
  buffer->gl_type = gl_type;
  buffer->bpp = bpp;
  buffer->bytes = bytes;
  buffer->creator = owner;
  buffer->charge = buffer_charge(bytes);
  // Names who will pay, but nothing is counted yet: the caller checks the budgets and then calls
  // charge_for().
  buffer->charged_to = owner;
  return buffer;
}

}  // namespace

// Each thread takes the next stripe at its first call and keeps it. With more than kStripes
// threads the numbers start over and threads share a stripe, which is why the counters in it are
// still atomic.
size_t own_stripe() {
  static std::atomic<size_t> next{0};
  thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

// Draws random ids in batches, so that most creates need no system call, and hands them out from
// the end of the array. The caller holds the store's lock exclusively, since the spare ids and
// both tables are used here.
int BufferStore::new_id(uint64_t& id, std::string& why) {
  for (;;) {
    if (spare_ids_ == 0) {
      const ssize_t got = getrandom(random_ids_, sizeof random_ids_, 0);
      if (got != static_cast<ssize_t>(sizeof random_ids_)) {
        // A short read sets no errno, so it is reported as EIO.
        const int error = got < 0 ? errno : EIO;
        why = describe("no random id: getrandom: %s", std::strerror(error));
        return -error;
      }
      spare_ids_ = std::size(random_ids_);
    }
    id = random_ids_[--spare_ids_];
    // 0 is skipped, and so is an id that registrations are waiting for: a new buffer under it
    // would be mistaken for the one they expect back.
    if (id != 0 && buffers_.count(id) == 0 && awaited_.count(id) == 0) return 0;
  }
}


// Tells which budget a new buffer would break, or kNone, without charging anything. The caller
// keeps the lock from here until charge_for(), or two creates could both pass on the same
// remaining room.
wire::Budget BufferStore::over_budget(ConnectionId owner, uint64_t charge, bool needs_file,
                                      std::string& why) const {
  // Its own budgets first: they name what this guest holds; then the totals.
  if (const wire::Budget own = over_holder_budgets(owner, charge, true, why); own != wire::Budget::kNone)
    return own;
  auto tell = [&](wire::Budget budget, const char* what, uint64_t used, uint64_t limit) {
    why = describe("%s: %llu of %llu in use (%s)", what, static_cast<unsigned long long>(used),
                   static_cast<unsigned long long>(limit), wire::budget_option(budget));
    return budget;
  };
  if (charged_buffers_ >= budgets_.buffers)
    return tell(wire::Budget::kBuffers, "live buffers", charged_buffers_, budgets_.buffers);
  // Compares with the room left instead of adding, as a sum could overflow. With a budget of 100
  // and 90 in use, a charge of 10 passes and one of 11 is refused. The subtraction cannot wrap
  // because bytes are added to the total only after a check against this budget.
  if (charge > budgets_.bytes - charged_bytes_)
    return tell(wire::Budget::kBytes, "buffer memory in bytes", charged_bytes_, budgets_.bytes);
  // A limit of 0 means no limit on files, unlike the budgets above, where 0 refuses every buffer.
  if (needs_file && budgets_.buffer_files != 0 && buffer_files_ >= budgets_.buffer_files)
    return tell(wire::Budget::kBufferFiles, "memory files", buffer_files_, budgets_.buffer_files);
  return wire::Budget::kNone;
}

// Checks the connection's budgets and, if `with_user`, those of its user over all that user's
// connections. A connection without an account counts as holding nothing. `with_user` is false
// when a buffer moves between two connections of one user, whose total already includes it.
wire::Budget BufferStore::over_holder_budgets(ConnectionId owner, uint64_t charge, bool with_user,
                                              std::string& why) const {
  auto account = accounts_.find(owner);
  const uint32_t own_buffers = account != accounts_.end() ? account->second.buffers : 0;
  const uint64_t own_bytes = account != accounts_.end() ? account->second.bytes : 0;
  auto user = account != accounts_.end() ? users_.find(account->second.uid) : users_.end();
  const uint32_t user_buffers = user != users_.end() ? user->second.buffers : 0;
  const uint64_t user_bytes = user != users_.end() ? user->second.bytes : 0;
  auto tell = [&](wire::Budget budget, const char* what, uint64_t used, uint64_t limit) {
    why = describe("%s: %llu of %llu in use (%s)", what, static_cast<unsigned long long>(used),
                   static_cast<unsigned long long>(limit), wire::budget_option(budget));
    return budget;
  };
  // The clamp makes the room left 0 when more than the limit is in use: with 120 used of 100, a
  // charge of 1 is refused, where a plain subtraction would wrap to a huge room.
  auto exceeds = [&](uint64_t used, uint64_t limit) { return charge > limit - std::min(used, limit); };
  if (own_buffers >= budgets_.buffers_per_connection)
    return tell(wire::Budget::kConnectionBuffers, "this connection's buffers", own_buffers,
                budgets_.buffers_per_connection);
  if (exceeds(own_bytes, budgets_.bytes_per_connection))
    return tell(wire::Budget::kConnectionBytes, "this connection's buffer memory in bytes",
                own_bytes, budgets_.bytes_per_connection);
  if (!with_user) return wire::Budget::kNone;
  if (user_buffers >= budgets_.buffers_per_user)
    return tell(wire::Budget::kUserBuffers, "this user's buffers", user_buffers,
                budgets_.buffers_per_user);
  if (exceeds(user_bytes, budgets_.bytes_per_user))
    return tell(wire::Budget::kUserBytes, "this user's buffer memory in bytes", user_bytes,
                budgets_.bytes_per_user);
  return wire::Budget::kNone;
}

// Has to come before the connection's first charge: count() books each charge under the uid the
// account has at that moment, so a uid set later would leave earlier charges with another user.
void BufferStore::open_account(ConnectionId connection, uid_t uid) {
  std::unique_lock lock(mutex_);
  accounts_[connection].uid = uid;
}

// Changes a connection's totals and its user's together, so that a user's numbers stay the sum
// over its accounts. Charges in no account, such as those of buffers whose payer has gone, are in
// the store's totals alone.
void BufferStore::count(Account& account, int64_t buffers, int64_t bytes) {
  // A negative change becomes a large unsigned number and the addition wraps back: 3 plus
  // 4294967295 is 2 in 32 bits.
  account.buffers += static_cast<uint32_t>(buffers);
  account.bytes += static_cast<uint64_t>(bytes);
  auto user = users_.try_emplace(account.uid).first;
  user->second.buffers += static_cast<uint32_t>(buffers);
  user->second.bytes += static_cast<uint64_t>(bytes);
  // A user who holds nothing is dropped, so the table does not grow with every uid that ever
  // connected; the next charge adds it again.
  if (user->second.buffers == 0 && user->second.bytes == 0) users_.erase(user);
}

// Checks and charges under the lock, makes the file without it, then takes the lock again to enter
// the buffer in the table. Until that last step no other connection can find the buffer, so
// filling it in needs no lock.
int BufferStore::create(ConnectionId owner, int32_t width, int32_t height, uint32_t gl_format,
                        uint32_t gl_type, uint64_t& id, wire::Budget& budget, std::string& why) {
  auto buffer = new_buffer(owner, width, height, gl_format, gl_type, why);
  if (buffer == nullptr) return -EINVAL;
  const uint64_t charge = buffer->charge;
  // The charge is taken before the memory file is made, outside the lock,
  // so that a create holds no other connection up; a failure gives it back.
  {
    std::unique_lock lock(mutex_);
    budget = over_budget(owner, charge, buffer->bytes != 0, why);
    if (budget != wire::Budget::kNone) {
      why = describe("%dx%d (%llu bytes charged): ", width, height,
                     static_cast<unsigned long long>(charge)) + why;
      return wire::kBudgetRefusal;
    }
    // Nothing has been charged at this point, so a failure here has nothing to give back.
    if (int status = new_id(buffer->id, why); status != 0) return status;
    charge_for(*buffer, +1);
  }
  const int made = make_pixel_file(*buffer, why);
  std::unique_lock lock(mutex_);
  if (made != 0) {
    charge_for(*buffer, -1);
    return made;
  }
  id = buffer->id;
  // Lets drop_connection() and largest_held() find the connection's buffers without searching the
  // whole table.
  accounts_[owner].tied.insert(id);
  buffers_.emplace(id, std::move(buffer));
  return 0;
}

// Restores what a guest held before it lost its link to a host, either as registrant or as
// creator. `fill` comes back true when the caller should supply the pixels it kept, and stays
// false when it has none or the buffer already has its contents.
int BufferStore::bring_back(ConnectionId caller, const wire::ComebackRequest& request, bool& fill,
                           wire::Budget& budget, std::string& why) {
  fill = false;
  budget = wire::Budget::kNone;
  const bool has_pixels = (request.flags & wire::kComebackHasPixels) != 0;
  std::unique_lock lock(mutex_);
  if (request.held == uint32_t(wire::Held::kRegistered))
    return bring_back_registration(caller, request.id, has_pixels, fill, budget, why);
  // The lock goes along because this path releases it while it makes a memory file; the
  // registration path holds it throughout.
  return bring_back_creator(caller, request, fill, budget, why, lock);
}

// Either takes over a buffer that is still in the table or makes it anew under its old id. It
// returns with the lock held on both paths, but what was read from the tables before the file was
// made may be out of date by then.
int BufferStore::bring_back_creator(ConnectionId caller, const wire::ComebackRequest& request,
                                    bool& fill, wire::Budget& budget, std::string& why,
                                    std::unique_lock<WriterFirstMutex>& lock) {
  const bool has_pixels = (request.flags & wire::kComebackHasPixels) != 0;
  if (auto it = buffers_.find(request.id); it != buffers_.end()) {
    // Still here: the creator lost its link to this host, which may not
    // have seen its old connection end yet.
    HostBuffer& buffer = *it->second;
    // Others may have the existing file mapped, so it cannot be replaced by one of another shape
    // under the same id.
    if (buffer.width != request.width || buffer.height != request.height ||
        buffer.gl_format != request.gl_format || buffer.gl_type != request.gl_type) {
      why = describe("buffer 0x%llx is here with another geometry",
                     static_cast<unsigned long long>(request.id));
      return -EEXIST;
    }
    // Moved to the caller, it counts against the caller's own budgets as a
    // create would; its user's already count it when the holder was theirs.
    if (buffer.charged_to != caller) {
      auto holder = accounts_.find(buffer.charged_to);
      auto own = accounts_.find(caller);
      // A payer of 0 is a connection that has ended, whose user no longer counts the buffer, so
      // the user's budgets are checked again. If both connections have one uid, checking them
      // would count the same bytes twice: a user at 80 of 100 could not take back its own buffer
      // of 30.
      const bool same_user = buffer.charged_to != 0 && holder != accounts_.end() &&
                             own != accounts_.end() && holder->second.uid == own->second.uid;
      budget = over_holder_budgets(caller, buffer.charge, !same_user, why);
      if (budget != wire::Budget::kNone) {
        why = describe("taking over %dx%d (%llu bytes charged): ", buffer.width, buffer.height,
                       static_cast<unsigned long long>(buffer.charge)) + why;
        return wire::kBudgetRefusal;
      }
    }
    take_over(caller, buffer);
    // The exchange comes last, so the mark is cleared only by a caller that has pixels to give.
    // Clearing it in the same step means that of several holders coming back with pixels, only the
    // first is asked to fill.
    fill = has_pixels && buffer.bytes != 0 && buffer.awaiting_pixels.exchange(false);
    return 0;
  }
  std::shared_ptr<HostBuffer> buffer = new_buffer(caller, request.width, request.height,
                                                  request.gl_format, request.gl_type, why);
  if (buffer == nullptr) return -EINVAL;
  buffer->id = request.id;
  budget = over_budget(caller, buffer->charge, buffer->bytes != 0, why);
  if (budget != wire::Budget::kNone) {
    why = describe("bringing back %dx%d (%llu bytes charged): ", buffer->width, buffer->height,
                   static_cast<unsigned long long>(buffer->charge)) + why;
    return wire::kBudgetRefusal;
  }
  // As in create: the charge is held while the file is made outside the lock.
  charge_for(*buffer, +1);
  lock.unlock();
  const int made = make_pixel_file(*buffer, why);
  lock.lock();
  // Another connection may have brought the same id back while the lock was released, so the table
  // is checked again. The one that entered it first keeps it; this one gives its charge back, and
  // its buffer is dropped on return.
  if (made != 0 || buffers_.count(request.id) != 0) {
    charge_for(*buffer, -1);
    if (made == 0) why = describe("buffer 0x%llx came back meanwhile",
                                  static_cast<unsigned long long>(request.id));
    return made != 0 ? made : -EEXIST;
  }
  // Registrations that came back before it hold it from now on.
  if (auto awaited = awaited_.find(request.id); awaited != awaited_.end()) {
    // Moves each registrant's entry from awaited to tied, so that the buffer is found when that
    // connection ends or unregisters.
    for (ConnectionId registrant : awaited->second) {
      buffer->registrations.insert(registrant);
      Account& account = accounts_[registrant];
      account.awaited.erase(request.id);
      account.tied.insert(request.id);
    }
    awaited_.erase(awaited);
  }
  fill = has_pixels && buffer->bytes != 0;
  // A creator without pixels leaves the buffer marked, so that a registrant who kept a copy can
  // fill it later. The first update with bytes in it clears the mark.
  buffer->awaiting_pixels = !has_pixels && buffer->bytes != 0;
  accounts_[caller].tied.insert(request.id);
  buffers_.emplace(request.id, std::move(buffer));
  return 0;
}

// Guests reconnect in no fixed order, so a registration may arrive before its buffer. It then
// waits in `awaited_` and succeeds at once with `fill` false; bring_back_creator() turns it into a
// real one when the creator returns.
int BufferStore::bring_back_registration(ConnectionId caller, uint64_t id, bool has_pixels,
                                         bool& fill, wire::Budget& budget, std::string& why) {
  Account& account = accounts_[caller];
  if (auto it = buffers_.find(id); it != buffers_.end()) {
    HostBuffer& buffer = *it->second;
    buffer.registrations.insert(caller);
    account.tied.insert(id);
    fill = has_pixels && buffer.bytes != 0 && buffer.awaiting_pixels.exchange(false);
    return 0;
  }
  // Asking twice for the same waiting registration is no error and takes no second place in the
  // limit below.
  if (account.awaited.count(id) != 0) return 0;
  // Waiting registrations are charged to no budget, and their ids may belong to buffers that never
  // return, so their number is limited here: with a limit of 100, the 101st id is refused.
  if (account.awaited.size() >= budgets_.buffers_per_connection) {
    budget = wire::Budget::kConnectionBuffers;
    why = describe("registrations awaiting their buffers: %zu in use (%s)", account.awaited.size(),
                   wire::budget_option(budget));
    return wire::kBudgetRefusal;
  }
  // Recorded on both sides: by connection, so that a drop finds its waiting ids, and by id, so
  // that a returning buffer finds its registrants. Whatever removes one entry has to remove the
  // other.
  account.awaited.insert(id);
  awaited_[id].insert(caller);
  return 0;
}

// The creator's rights and charge move to `caller`, whose own budgets
// still count it from now on.
void BufferStore::take_over(ConnectionId caller, HostBuffer& buffer) {
  const ConnectionId before = buffer.creator;
  // The payer and the creator can differ: after destroy() the creator is 0 while the charge still
  // stands. The store's totals stay as they are, since the charge only changes hands.
  if (buffer.charged_to != caller) {
    if (auto old = accounts_.find(buffer.charged_to); buffer.charged_to != 0 && old != accounts_.end())
      count(old->second, -1, -static_cast<int64_t>(buffer.charge));
    buffer.charged_to = caller;
    count(accounts_[caller], +1, static_cast<int64_t>(buffer.charge));
  }
  buffer.creator = caller;
  accounts_[caller].tied.insert(buffer.id);
  // Comes after creator and payer have changed, as untie_if_unrelated() would otherwise still find
  // the old creator tied to the buffer. If that one is registered too, it stays tied.
  if (before != 0 && before != caller) untie_if_unrelated(before, buffer);
}

// Adds or removes a buffer in the store's totals and in its payer's account, for a buffer on its
// way into the table. One that leaves the table goes through release_if_unheld(), which also copes
// with a payer that has gone.
void BufferStore::charge_for(const HostBuffer& buffer, int sign) {
  const bool has_file = buffer.bytes != 0;
  Account& account = accounts_[buffer.charged_to];
  if (sign > 0) {
    pixel_bytes_ += buffer.bytes;
    charged_bytes_ += buffer.charge;
    buffer_files_ += has_file;
    ++charged_buffers_;
    count(account, +1, static_cast<int64_t>(buffer.charge));
  } else {
    pixel_bytes_ -= buffer.bytes;
    charged_bytes_ -= buffer.charge;
    buffer_files_ -= has_file;
    --charged_buffers_;
    count(account, -1, -static_cast<int64_t>(buffer.charge));
  }
}

// The plain pointer is good only while the caller holds the lock; find() and accessible() return a
// reference that outlives it.
HostBuffer* BufferStore::lookup(uint64_t id, std::string& why) const {
  auto it = buffers_.find(id);
  if (it != buffers_.end()) return it->second.get();
  why = describe("no buffer 0x%llx", static_cast<unsigned long long>(id));
  return nullptr;
}

// Checks no rights, unlike accessible(): the caller gets the buffer whoever holds it.
BufferRef BufferStore::find(uint64_t id) const {
  std::shared_lock lock(mutex_);
  auto it = buffers_.find(id);
  return it == buffers_.end() ? nullptr : it->second;
}

// Drops the id from the connection's list only when it neither created, pays for nor has
// registered the buffer. A creator that destroyed a buffer others still use therefore stays tied
// to it as its payer.
void BufferStore::untie_if_unrelated(ConnectionId connection, const HostBuffer& buffer) {
  if (buffer.creator == connection || buffer.charged_to == connection ||
      buffer.registrations.count(connection) != 0)
    return;
  auto account = accounts_.find(connection);
  if (account != accounts_.end()) account->second.tied.erase(buffer.id);
}

// Removes a buffer once it has neither creator nor registrations, and does nothing otherwise. The
// caller holds the lock exclusively, and must not use the iterator or a plain pointer to the
// buffer afterwards.
void BufferStore::release_if_unheld(Buffers::iterator it) {
  const HostBuffer& buffer = *it->second;
  if (buffer.creator != 0 || !buffer.registrations.empty()) return;
  // Told while the buffer is still in the table and counted, with the store's lock held: an
  // observer that calls back into the store would wait for that lock.
  if (release_observer_) release_observer_(buffer);
  pixel_bytes_ -= buffer.bytes;
  charged_bytes_ -= buffer.charge;
  if (buffer.memory_file) --buffer_files_;
  --charged_buffers_;
  // A payer that has ended has no account any more, and drop_connection() already took the charge
  // off its user, so only the totals above change.
  if (auto account = accounts_.find(buffer.charged_to); account != accounts_.end()) {
    count(account->second, -1, -static_cast<int64_t>(buffer.charge));
    account->second.tied.erase(buffer.id);
  }
  {
    std::lock_guard index(index_mutex_);
    // The key is built from `last_update`, so the entry goes while the buffer still exists. 0
    // means it has none.
    if (buffer.last_update != 0) by_update_.erase(Index{buffer.last_update, buffer.id});
  }
  // Ends the table's own reference; a caller that still has one from find() or accessible() keeps
  // the buffer and its mapping alive.
  buffers_.erase(it);
}

// Gives up the creator's hold only. While others are registered, the buffer stays in the table and
// stays charged to its creator, until the last of them unregisters or disconnects. A second
// destroy meanwhile gets -EPERM, as the creator is 0 by then.
int BufferStore::destroy(ConnectionId caller, uint64_t id, std::string& why) {
  std::unique_lock lock(mutex_);
  HostBuffer* buffer = lookup(id, why);
  if (buffer == nullptr) return -ENOENT;
  if (buffer->creator != caller) {
    why = describe("buffer 0x%llx was not created by this connection",
                   static_cast<unsigned long long>(id));
    return -EPERM;
  }
  buffer->creator = 0;
  release_if_unheld(buffers_.find(id));
  return 0;
}

int BufferStore::register_use(ConnectionId caller, uint64_t id, std::string& why) {
  std::unique_lock lock(mutex_);
  HostBuffer* buffer = lookup(id, why);
  if (buffer == nullptr) return -ENOENT;
  // A buffer its creator gave up lives on only for those who hold it.
  if (buffer->creator == 0 && buffer->registrations.count(caller) == 0) {
    why = describe("buffer 0x%llx has been destroyed", static_cast<unsigned long long>(id));
    return -ENOENT;
  }
  buffer->registrations.insert(caller);
  accounts_[caller].tied.insert(id);
  return 0;
}

int BufferStore::unregister_use(ConnectionId caller, uint64_t id, std::string& why) {
  std::unique_lock lock(mutex_);
  // A registration still waiting for its buffer is withdrawn first; there is no buffer to untie or
  // release then, so it ends here.
  if (auto account = accounts_.find(caller);
      account != accounts_.end() && account->second.awaited.erase(id) != 0) {
    if (auto awaited = awaited_.find(id); awaited != awaited_.end()) {
      awaited->second.erase(caller);
      if (awaited->second.empty()) awaited_.erase(awaited);
    }
    return 0;
  }
  HostBuffer* buffer = lookup(id, why);
  if (buffer == nullptr) return -ENOENT;
  if (buffer->registrations.erase(caller) == 0) {
    why = describe("buffer 0x%llx is not registered by this connection",
                   static_cast<unsigned long long>(id));
    return -ENOENT;
  }
  // Before the release, which may free the buffer that this reads.
  untie_if_unrelated(caller, *buffer);
  release_if_unheld(buffers_.find(id));
  return 0;
}

// Copies the reference while the lock is held, so the buffer stays alive for the caller even if it
// is destroyed right after.
BufferRef BufferStore::accessible(ConnectionId caller, uint64_t id, int& status,
                                  std::string& why) const {
  std::shared_lock lock(mutex_);
  const std::shared_ptr<HostBuffer>* buffer = accessible_locked(caller, id, status, why);
  return buffer != nullptr ? *buffer : nullptr;
}

// Returns a pointer into the table, valid only under the caller's lock; update() uses it to avoid
// copying a shared reference for each rectangle. An unknown id gives -ENOENT, one the caller does
// not hold -EPERM.
const std::shared_ptr<HostBuffer>* BufferStore::accessible_locked(ConnectionId caller, uint64_t id,
                                                                  int& status,
                                                                  std::string& why) const {
  auto it = buffers_.find(id);
  if (it == buffers_.end()) {
    why = describe("no buffer 0x%llx", static_cast<unsigned long long>(id));
    status = -ENOENT;
    return nullptr;
  }
  if (!holds(*it->second, caller)) {
    why = describe("buffer 0x%llx is neither created nor registered by this connection",
                   static_cast<unsigned long long>(id));
    status = -EPERM;
    return nullptr;
  }
  status = 0;
  return &it->second;
}

// Copies no pixels: it checks the rectangle and records it as written. The shared lock lets
// updates from several threads run side by side, which works because stamp() changes only atomics
// and an index with its own mutex.
int BufferStore::update(ConnectionId caller, uint64_t id, int32_t left, int32_t top,
                        int32_t width, int32_t height, uint32_t gl_format, uint32_t gl_type,
                        uint64_t byte_count, std::string& why) {
  std::shared_lock lock(mutex_);
  int status = 0;
  const std::shared_ptr<HostBuffer>* buffer = accessible_locked(caller, id, status, why);
  if (buffer == nullptr) return status;
  status = check_update(**buffer, left, top, width, height, gl_format, gl_type, byte_count, why);
  // An empty rectangle that passes the checks succeeds but leaves no trace: no stamp, no count, no
  // written area.
  if (status == 0 && byte_count != 0) {
    stamp(**buffer, byte_count, false);
    (*buffer)->written.add({left, top, left + width, top + height});
  }
  return status;
}

int BufferStore::check_update(const HostBuffer& buffer, int32_t left, int32_t top, int32_t width,
                              int32_t height, uint32_t gl_format, uint32_t gl_type,
                              uint64_t byte_count, std::string& why) {
  if (gl_format != buffer.gl_format || gl_type != buffer.gl_type) {
    why = describe("format 0x%x type 0x%x differ from the buffer's 0x%x 0x%x", gl_format, gl_type,
                   buffer.gl_format, buffer.gl_type);
    return -EINVAL;
  }
  // Widened to 64 bits because the sum can overflow: left 2147483647 plus width 1 would turn
  // negative and seem to fit. An empty rectangle on the right or bottom edge is allowed.
  if (left < 0 || top < 0 || width < 0 || height < 0 ||
      int64_t{left} + width > buffer.width || int64_t{top} + height > buffer.height) {
    why = describe("rectangle (%d, %d) %dx%d is not inside %dx%d", left, top, width, height,
                   buffer.width, buffer.height);
    return -EINVAL;
  }
  uint64_t expected = 0;
  wire::rectangle_bytes(width, height, buffer.bpp, &expected);  // fits: inside the buffer
  // Has to match exactly, not just fit: a 10x4 rectangle at 4 bytes per pixel needs 160 bytes, and
  // both 159 and 161 are refused.
  if (byte_count != expected) {
    why = describe("%llu bytes for a %dx%d rectangle of %u bytes per pixel",
                   static_cast<unsigned long long>(byte_count), width, height, buffer.bpp);
    return -EINVAL;
  }
  return 0;
}

void BufferStore::record_update(const HostBuffer& buffer, const Rect& written, uint64_t bytes,
                                bool staged) {
  std::shared_lock lock(mutex_);
  auto it = buffers_.find(buffer.id);
  // The caller's reference may have outlived the buffer's place in the table, and its id may have
  // come back with a new buffer. Comparing addresses keeps the write from being recorded for
  // either case.
  if (it == buffers_.end() || it->second.get() != &buffer) return;
  stamp(buffer, bytes, staged);
  buffer.written.add(written);
}

// Marks a buffer as the most recently updated and counts the upload. Callers hold the store's lock
// at least shared, which keeps the buffer in the table until its index entry is made.
void BufferStore::stamp(const HostBuffer& buffer, uint64_t bytes, bool staged) {
  // Pixels newer than any a holder kept.
  if (buffer.awaiting_pixels.load(std::memory_order_relaxed)) buffer.awaiting_pixels = false;
  if (shown_on_display(buffer)) {
    std::lock_guard index(index_mutex_);
    // The index is ordered by stamp, so the old key is removed before the stamp changes. For a
    // buffer going from stamp 7 to 12, {7, id} leaves and {12, id} enters; a key left behind would
    // outlast the buffer.
    if (buffer.last_update != 0) by_update_.erase(Index{buffer.last_update, buffer.id});
    buffer.last_update = ++update_stamp_;
    by_update_.insert(Index{buffer.last_update, buffer.id});
  }
  CounterStripe& counters = counters_[own_stripe()];
  counters.uploads.fetch_add(1, std::memory_order_relaxed);
  // Counted in the thread's own stripe, so that threads uploading at once seldom write to the same
  // counter.
  counters.upload_bytes.fetch_add(bytes, std::memory_order_relaxed);
  if (staged) counters.staged_uploads.fetch_add(1, std::memory_order_relaxed);
}

// Charges staging memory to the same byte budgets as buffers, but to no buffer count. The
// narrowest budget is checked first, and a refusal changes nothing.
int BufferStore::charge_memory(ConnectionId owner, uint64_t bytes, wire::Budget& budget,
                               std::string& why) {
  std::unique_lock lock(mutex_);
  Account& account = accounts_[owner];
  auto user = users_.find(account.uid);
  const uint64_t user_bytes = user != users_.end() ? user->second.bytes : 0;
  budget = wire::Budget::kNone;
  if (bytes > budgets_.bytes_per_connection - std::min(account.bytes, budgets_.bytes_per_connection))
    budget = wire::Budget::kConnectionBytes;
  else if (bytes > budgets_.bytes_per_user - std::min(user_bytes, budgets_.bytes_per_user))
    budget = wire::Budget::kUserBytes;
  else if (bytes > budgets_.bytes - std::min(charged_bytes_, budgets_.bytes))
    budget = wire::Budget::kBytes;
  if (budget != wire::Budget::kNone) {
    why = describe("%llu bytes of staging memory: %s is used up",
                   static_cast<unsigned long long>(bytes), wire::budget_option(budget));
    return wire::kBudgetRefusal;
  }
  count(account, 0, static_cast<int64_t>(bytes));
  // Also kept apart from the buffers' bytes: drop_connection() returns this part to the total at
  // once, while a buffer's part stays until the buffer is released.
  account.other_bytes += bytes;
  charged_bytes_ += bytes;
  return 0;
}

// Takes back bytes that charge_memory() granted to the same owner, while its account is still
// there: drop_connection() returns whatever has not been refunded by then.
void BufferStore::refund_memory(ConnectionId owner, uint64_t bytes) {
  std::unique_lock lock(mutex_);
  Account& account = accounts_[owner];
  count(account, 0, -static_cast<int64_t>(bytes));
  account.other_bytes -= bytes;
  charged_bytes_ -= bytes;
}

// Ends a connection's holds on everything and returns how many buffers went with it. Those with
// another creator or registrant live on. A connection without an account has nothing to end and
// gives 0.
size_t BufferStore::drop_connection(ConnectionId connection) {
  std::unique_lock lock(mutex_);
  auto account = accounts_.find(connection);
  if (account == accounts_.end()) return 0;
  charged_bytes_ -= account->second.other_bytes;
  for (uint64_t id : account->second.awaited) {
    auto awaited = awaited_.find(id);
    if (awaited == awaited_.end()) continue;
    awaited->second.erase(connection);
    if (awaited->second.empty()) awaited_.erase(awaited);
  }
  // Takes all the connection still has off its user in one step, its buffers and staging memory
  // alike. The buffer count is widened before the minus sign, as negating it in 32 unsigned bits
  // would give a large positive number.
  count(account->second, -int64_t{account->second.buffers}, -static_cast<int64_t>(account->second.bytes));
  // Moved out because the account is erased before the loop. The releases below then find no
  // account to charge back, so nothing is subtracted from the user twice.
  const std::set<uint64_t> tied = std::move(account->second.tied);
  accounts_.erase(account);
  const size_t before = buffers_.size();
  for (uint64_t id : tied) {
    auto it = buffers_.find(id);
    if (it == buffers_.end()) continue;
    HostBuffer& buffer = *it->second;
    if (buffer.creator == connection) buffer.creator = 0;
    // With A as creator and B registered, A's end leaves the buffer to B: it weighs on no
    // connection's or user's budget, but on the store's until B lets go or a returning creator
    // takes it over.
    if (buffer.charged_to == connection) buffer.charged_to = 0;  // the total still counts it
    buffer.registrations.erase(connection);
    release_if_unheld(it);
  }
  return before - buffers_.size();
}

BufferRef BufferStore::latest_shown() const {
  std::shared_lock lock(mutex_);
  uint64_t id = 0;
  {
    // Taken inside the store's lock, as wherever both are held; the opposite order somewhere could
    // deadlock.
    std::lock_guard index(index_mutex_);
    if (by_update_.empty()) return nullptr;
    // The last key has the highest stamp, so it belongs to the newest update.
    id = by_update_.rbegin()->second;
  }
  auto it = buffers_.find(id);
  return it == buffers_.end() ? nullptr : it->second;
}

// Looks through all the buffers tied to the connection, registered ones included. When it returns
// false, width and height are left as they were; buffers without area do not count.
bool BufferStore::largest_held(ConnectionId connection, int32_t& width, int32_t& height,
                               bool& display_sized) const {
  std::shared_lock lock(mutex_);
  auto account = accounts_.find(connection);
  if (account == accounts_.end()) return false;
  uint64_t largest = 0;
  display_sized = false;
  for (uint64_t id : account->second.tied) {
    auto it = buffers_.find(id);
    if (it == buffers_.end()) continue;
    const HostBuffer& buffer = *it->second;
    display_sized = display_sized || (display_width_ != 0 && shown_on_display(buffer));
    const uint64_t area = uint64_t(buffer.width) * uint64_t(buffer.height);
    // By area, not by width: 1920x1080 has 2073600 pixels and wins over 2000x1000 with 2000000. Of
    // equal areas, the one with the lowest id stays.
    if (area > largest) {
      largest = area;
      width = buffer.width;
      height = buffer.height;
    }
  }
  return largest > 0;
}

// Sets the display size once; later calls change nothing and return false. A width of 0 stands for
// a size not yet fixed, so the caller has to pass another.
bool BufferStore::fix_display(int32_t width, int32_t height) {
  std::unique_lock lock(mutex_);
  if (display_width_ != 0) return false;
  display_width_ = width;
  display_height_ = height;
  std::lock_guard index(index_mutex_);
  // Entries stamped before the size was known are tested against it now, so that latest_shown()
  // cannot return a buffer that does not belong on the display.
  for (auto it = by_update_.begin(); it != by_update_.end();) {
    const auto buffer = buffers_.find(it->second);
    if (buffer != buffers_.end() && shown_on_display(*buffer->second)) {
      ++it;
      continue;
    }
    // Goes back to 0 together with the index entry, since stamp() and release_if_unheld() take any
    // other value to mean that there is one.
    if (buffer != buffers_.end()) buffer->second->last_update = 0;
    it = by_update_.erase(it);
  }
  return true;
}

void BufferStore::display_size(int32_t& width, int32_t& height) const {
  std::shared_lock lock(mutex_);
  width = display_width_;
  height = display_height_;
}

// Counts the buffers in the table. The buffer budget runs on another number, which includes
// creates whose memory file is still being made.
size_t BufferStore::live_buffers() const {
  std::shared_lock lock(mutex_);
  return buffers_.size();
}

// The plain sizes of the pixels, without what a charge adds and without staging memory.
uint64_t BufferStore::buffer_bytes() const {
  std::shared_lock lock(mutex_);
  return pixel_bytes_;
}

// What the byte budget is compared with: the buffers' charges, those of creates under way, and
// staging memory.
uint64_t BufferStore::charged_bytes() const {
  std::shared_lock lock(mutex_);
  return charged_bytes_;
}

uint32_t BufferStore::buffer_files() const {
  std::shared_lock lock(mutex_);
  return buffer_files_;
}

// Adds up the stripes without a lock, so the sums are no snapshot: an upload running meanwhile may
// be in the count and not yet in the bytes.
StoreCounters BufferStore::counters() const {
  StoreCounters total;
  for (const CounterStripe& stripe : counters_) {
    total.uploads += stripe.uploads.load(std::memory_order_relaxed);
    total.upload_bytes += stripe.upload_bytes.load(std::memory_order_relaxed);
    total.staged_uploads += stripe.staged_uploads.load(std::memory_order_relaxed);
  }
  return total;
}

}  // namespace zel::host
