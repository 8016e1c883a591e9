// A connection's update rings: taking their records, the lease that spares
// its guest a doorbell, and the sweeps that keep the lease of a busy ring
// while the connection's thread sleeps.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "server.h"

namespace zel::host {

namespace {

// How far ahead a lease runs (renewed at each wake of the connection's
// thread and each sweep that finds the ring busy): a sweep late by more than
// that costs a doorbell, and the guests of a host that died ring within it,
// before another host can have started.
constexpr uint32_t kRingAwakeMs = 3;
// How often the sweeps come while any lease runs, and how many sweeps that
// find nothing new end a lease: an idle guest then rings again, and costs
// no sweep once its lease has ended.
constexpr auto kSweepPeriod = std::chrono::milliseconds(1);
constexpr int kEmptySweepsBeforeEnd = 3;
// Records a lease covers beyond what the connection's thread took when it
// last looked. The sweeps and other connections' requests take a guest's
// records at the host's cost, not at the guest's own thread's, so this
// bounds what one guest can have them take between two of its messages.
constexpr uint32_t kLeaseRecords = 32;
// Wakes of the connection's thread in a row, each within kRingAwakeMs of
// the one before, that earn a lease.
constexpr int kCloseWakesForLease = 8;
// How many times the connection's thread takes what came meanwhile before
// it grants a lease that holds.
constexpr int kLooksPerWake = 4;

uint32_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint32_t(uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000);
}

}  // namespace

void Server::take_records(UpdateRing& ring, uint32_t end) {
  Connection& owner = *ring.owner;
  const int pid = static_cast<int>(owner.pid);
  const unsigned char* slots = ring.memory.data() + wire::kRingSlotsOffset;
  uint32_t taken = ring.taken.load(std::memory_order_relaxed);
  for (; taken != end; ++taken) {
    // One copy, a word at a time, which the checks then read: the guest may
    // rewrite the slot meanwhile, but not the copy.
    const auto* slot = reinterpret_cast<const uint32_t*>(
        slots + size_t(taken & (wire::kRingSlots - 1)) * sizeof(wire::RingRecord));
    uint32_t words[sizeof(wire::RingRecord) / sizeof(uint32_t)];
    for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i)
      words[i] = __atomic_load_n(slot + i, __ATOMIC_RELAXED);
    wire::RingRecord record;
    std::memcpy(&record, words, sizeof record);
    std::string why;
    const int status = store_.update(owner.id, record.id, record.left, record.top, record.width,
                                     record.height, record.gl_format, record.gl_type,
                                     record.byte_count, why);
    if (status != 0) {
      ring.refused = true;
      log_refusal(refusals_of(pid), "guest pid %d: ring update refused: %s", pid, why.c_str());
    } else {
      ++ring.accepted;
      owner.upload_bytes.fetch_add(record.byte_count, std::memory_order_relaxed);
    }
  }
  ring.taken.store(taken, std::memory_order_relaxed);
  __atomic_store_n(&ring.control().head, taken, __ATOMIC_RELEASE);
}

bool Server::take_published(UpdateRing& ring, bool whole) {
  if (ring.owner == nullptr || ring.lying || (ring.held && !whole)) return !ring.lying;
  const uint32_t tail = __atomic_load_n(&ring.control().tail, __ATOMIC_ACQUIRE);
  const uint32_t taken = ring.taken.load(std::memory_order_relaxed);
  if (tail - taken > wire::kRingSlots) {
    const int pid = static_cast<int>(ring.owner->pid);
    log_refusal(refusals_of(pid),
                "guest pid %d: ring refused: its tail says %u records, %u more than it holds", pid,
                tail - taken, tail - taken - wire::kRingSlots);
    ring.lying = true;
    return false;
  }
  // Past the lease the guest has rung: its thread takes the rest.
  const uint32_t end = whole || int32_t(ring.lease_through - tail) >= 0 ? tail : ring.lease_through;
  if (int32_t(end - taken) > 0) take_records(ring, end);
  return true;
}

void Server::take_ring(Connection& connection) {
  // Each thread of the guest publishes in a ring of its own: a thread's
  // records come before its later messages, and records of different
  // threads have no order between them (their pixels race anyway).
  for (const std::shared_ptr<UpdateRing>& each : connection.rings) {
    if (connection.broken) return;
    UpdateRing& ring = *each;
    std::lock_guard lock(ring.mutex);
    const uint32_t before = ring.taken.load(std::memory_order_relaxed);
    if (!take_published(ring, true)) {
      connection.broken = true;
      return;
    }
    // A ring that brings records while its guest's messages keep coming
    // close together is leased until the sweeps find it idle; a guest that
    // only sends messages, or draws a few rectangles a frame at 60 Hz, costs
    // no sweep (they would cost the host more than its doorbells).
    if (!ring.leased && ring.taken.load(std::memory_order_relaxed) != before &&
        ring.close_wakes >= kCloseWakesForLease)
      begin_lease(each);
    extend_lease(ring);  // leased or not: a record past the last lease may not have rung
  }
}

void Server::extend_lease(UpdateRing& ring) {
  // A guest rings once for all its records past a lease, so the thread
  // looks at the tail again after each lease it grants: sequentially
  // consistent, as the guest's store of the tail and load of awake_through,
  // so that a record whose thread read the older lease and did not ring is
  // seen here.
  for (int look = 0; look < kLooksPerWake; ++look) {
    ring.lease_through = ring.taken.load(std::memory_order_relaxed) + kLeaseRecords;
    __atomic_store_n(&ring.control().awake_through, ring.lease_through, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&ring.control().tail, __ATOMIC_SEQ_CST) == ring.taken.load(std::memory_order_relaxed) ||
        !take_published(ring, true))
      return;
  }
  // Records keep coming as fast as it takes them: the lease ends, and the
  // guest rings for each until the thread looks again.
  end_lease(ring, true);
}

bool Server::copy_leased(std::vector<std::shared_ptr<UpdateRing>>& rings) {
  rings.clear();
  std::lock_guard leased(leased_mutex_);
  rings.assign(leased_rings_.begin(), leased_rings_.end());
  return !rings.empty();
}

void Server::take_leased_rings(const Connection& asking) {
  std::vector<std::shared_ptr<UpdateRing>> own;  // off the serving threads (the fuzzer's)
  std::vector<std::shared_ptr<UpdateRing>>& rings =
      asking.thread >= 0 ? thread_states_[asking.thread].rings : own;
  if (!copy_leased(rings)) return;
  for (const std::shared_ptr<UpdateRing>& ring : rings) {
    const uint32_t tail = __atomic_load_n(&ring->control().tail, __ATOMIC_ACQUIRE);
    if (tail == ring->taken.load(std::memory_order_relaxed)) continue;
    std::lock_guard lock(ring->mutex);
    if (ring->owner == &asking) continue;  // its own came before its message
    take_published(*ring, false);  // a ring that lies is its own thread's to end
  }
  rings.clear();  // the rings go with their connections, not with this thread's next request
}

void Server::begin_lease(const std::shared_ptr<UpdateRing>& leasing) {
  UpdateRing& ring = *leasing;
  ring.leased = true;
  ring.empty_sweeps = 0;
  std::lock_guard leased(leased_mutex_);
  leased_rings_.push_back(leasing);
  if (leased_rings_.size() == 1) leases_began_.notify_one();
  // Released, after the ring joined the leased: a guest that reads the
  // lease and publishes without ringing can count on the ring being among
  // those the sweeps take.
  __atomic_store_n(&ring.control().awake_until, monotonic_ms() + kRingAwakeMs, __ATOMIC_RELEASE);
}

void Server::ring_woken(Connection& connection) {
  const uint32_t now = monotonic_ms();
  for (const std::shared_ptr<UpdateRing>& each : connection.rings) {
    UpdateRing& ring = *each;
    std::lock_guard lock(ring.mutex);
    if (now - ring.last_wake_ms >= kRingAwakeMs) ring.close_wakes = 0;
    else if (ring.close_wakes < kCloseWakesForLease) ++ring.close_wakes;
    ring.last_wake_ms = now;
    renew_lease(ring, now);
  }
}

void Server::ring_awake(Connection& connection) {
  const uint32_t now = monotonic_ms();
  for (const std::shared_ptr<UpdateRing>& each : connection.rings) {
    std::lock_guard lock(each->mutex);
    renew_lease(*each, now);
  }
}

void Server::renew_lease(UpdateRing& ring, uint32_t now_ms) {
  if (!ring.leased) return;
  __atomic_store_n(&ring.control().awake_until, now_ms + kRingAwakeMs, __ATOMIC_RELEASE);
  extend_lease(ring);
}

void Server::ring_held(Connection& connection, bool held) {
  for (const std::shared_ptr<UpdateRing>& each : connection.rings) {
    if (each->held == held) continue;  // only this thread writes it
    std::lock_guard lock(each->mutex);
    each->held = held;
  }
}

void Server::end_lease(UpdateRing& ring, bool whole) {
  // Sequentially consistent, as the load of the tail after it and the
  // guest's store of the tail and load of awake_until: either this sees the
  // guest's record, or the guest sees that it must ring.
  __atomic_store_n(&ring.control().awake_until, monotonic_ms(), __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&ring.control().tail, __ATOMIC_SEQ_CST) != ring.taken.load(std::memory_order_relaxed))
    take_published(ring, whole);
  if (!ring.leased) return;
  ring.leased = false;
  std::lock_guard leased(leased_mutex_);
  leased_rings_.erase(std::find_if(leased_rings_.begin(), leased_rings_.end(),
                                   [&](const std::shared_ptr<UpdateRing>& each) { return each.get() == &ring; }));
}

void Server::ring_closed(Connection& connection) {
  for (const std::shared_ptr<UpdateRing>& each : connection.rings) {
    UpdateRing& ring = *each;
    std::lock_guard lock(ring.mutex);
    // A guest still writing records rings, and so finds the connection
    // gone; what it published before it could see that counts, as what it
    // sent.
    end_lease(ring, true);
    take_published(ring, true);
    ring.owner = nullptr;
  }
}

void Server::sweep() {
  copy_leased(swept_);
  for (const std::shared_ptr<UpdateRing>& ring : swept_) {
    std::lock_guard lock(ring->mutex);
    if (!ring->leased) continue;
    take_published(*ring, false);
    const bool busy = ring->accepted != 0 && !ring->refused;
    const bool refused = ring->refused;
    ring->accepted = 0;
    ring->refused = false;
    if (busy) {
      ring->empty_sweeps = 0;
      __atomic_store_n(&ring->control().awake_until, monotonic_ms() + kRingAwakeMs, __ATOMIC_RELEASE);
    } else if (refused || ring->lying || ++ring->empty_sweeps >= kEmptySweepsBeforeEnd) {
      end_lease(*ring, false);
    }
  }
  swept_.clear();
}

void Server::run_sweeps() {
  std::unique_lock leased(leased_mutex_);
  while (!sweeps_stopping_) {
    if (leased_rings_.empty()) {
      leases_began_.wait(leased);
      continue;
    }
    leases_began_.wait_for(leased, kSweepPeriod);
    if (sweeps_stopping_) return;
    leased.unlock();
    sweep();
    leased.lock();
  }
}

void Server::stop_sweeps() {
  {
    std::lock_guard leased(leased_mutex_);
    sweeps_stopping_ = true;
  }
  leases_began_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

}  // namespace zel::host
