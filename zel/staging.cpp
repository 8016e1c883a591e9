#include "staging.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zel_protocol.h"

namespace zel::staging {

namespace {

// Stages kept per process: each is host memory charged to this connection,
// and a 32-bit guest has little address space to spare.
constexpr size_t kMaxStages = 4;
constexpr size_t kLargestStage = 32u << 20;
// Capacities are rounded up to this, so that rectangles of nearby sizes
// share a stage.
constexpr size_t kStageGranule = 256u << 10;

// The host writes the ticket it has copied into the control page that begins
// the stage's mapping, so the word is 8-byte aligned; i686 aligns a plain
// uint64_t to 4 only, so the atomic load reads it through a type that says so.
typedef uint64_t ControlWord __attribute__((aligned(8)));
static_assert(offsetof(wire::StageControl, copied) % alignof(ControlWord) == 0);

struct PooledStage {
  Stage stage;
  size_t slot = 0;      // in Pool::published
  uint64_t ticket = 0;  // of the update it carries or carried last, 0 for none
  uint64_t buffer = 0;  // that update's buffer
  bool taken = false;   // handed out by tq_malloc and not given back yet

  uint8_t* pixels() const { return stage.memory.data() + wire::kStagePixelsOffset; }
  // The host has copied the update it carried (the control page is the
  // host's to write, so it is read atomically).
  bool copied() const {
    if (ticket == 0) return true;
    auto* control =
        reinterpret_cast<const ControlWord*>(stage.memory.data() + offsetof(wire::StageControl, copied));
    return __atomic_load_n(control, __ATOMIC_ACQUIRE) == ticket;
  }
  bool free_for(uint64_t connection) const {
    return !taken && copied() && stage.connection == connection;
  }
};

// After a stage the host did not give, none is asked for this long: an
// unlock asks at most once a while of a host that is slow or refuses.
constexpr auto kStageRetryPause = std::chrono::seconds(1);

struct Pool {
  std::mutex mutex;
  Source* source = nullptr;
  std::vector<std::unique_ptr<PooledStage>> stages;
  // The pixels of each pooled stage, in a slot that stays its own while it
  // is pooled: tq_free looks its block up here without the lock. A stage in
  // a caller's hands is never dropped, so its slot holds while it is looked up.
  std::atomic<const void*> published[kMaxStages] = {};
  // How many stages are pooled, read without the lock: with none, no staged
  // update can be in flight, and an upload need not look.
  std::atomic<size_t> pooled{0};
  uint64_t next_ticket = 0;
  std::chrono::steady_clock::time_point next_request{};

  // Pools `made`, or nothing when every slot is taken.
  PooledStage* add(std::unique_ptr<PooledStage> made) {
    for (size_t slot = 0; slot < kMaxStages; ++slot) {
      if (published[slot].load(std::memory_order_relaxed) != nullptr) continue;
      made->slot = slot;
      published[slot].store(made->pixels(), std::memory_order_release);
      PooledStage* kept = stages.emplace_back(std::move(made)).get();
      pooled.store(stages.size(), std::memory_order_release);
      return kept;
    }
    return nullptr;
  }
  template <typename Predicate>
  void drop_if(Predicate drop) {
    auto kept = std::stable_partition(stages.begin(), stages.end(),
                                      [&](const auto& pooled) { return !drop(*pooled); });
    for (auto it = kept; it != stages.end(); ++it)
      published[(*it)->slot].store(nullptr, std::memory_order_release);
    stages.erase(kept, stages.end());
    pooled.store(stages.size(), std::memory_order_release);
  }
  // Stages of connections gone by serve no staged update again: those not
  // in a caller's hands go.
  void drop_stale(uint64_t connection) {
    drop_if([&](const PooledStage& pooled) {
      return !pooled.taken && pooled.stage.connection != connection;
    });
  }
  PooledStage* find(const void* pixels) {
    for (const auto& pooled : stages)
      if (pooled->pixels() == pixels) return pooled.get();
    return nullptr;
  }
};

Pool& pool() {
  static Pool* instance = new Pool;  // never destroyed: tq_free may come at exit
  return *instance;
}

void* hand_out(PooledStage& pooled) {
  pooled.taken = true;
  return pooled.pixels();
}

}  // namespace

void set_source(Source* source) {
  std::lock_guard lock(pool().mutex);
  pool().source = source;
}

void* take(size_t size) {
  Pool& pool = staging::pool();
  std::unique_lock lock(pool.mutex);
  if (pool.source == nullptr || size > kLargestStage) return nullptr;
  const uint64_t connection = pool.source->connection();
  if (connection == 0) return nullptr;
  pool.drop_stale(connection);
  PooledStage* best = nullptr;
  for (const auto& pooled : pool.stages)
    if (pooled->free_for(connection) && pooled->stage.capacity >= size &&
        (best == nullptr || pooled->stage.capacity < best->stage.capacity))
      best = pooled.get();
  if (best != nullptr) return hand_out(*best);
  if (std::chrono::steady_clock::now() < pool.next_request) return nullptr;
  // Room for a new one: a free stage too small for this size makes way.
  if (pool.stages.size() >= kMaxStages) {
    auto smaller = std::find_if(pool.stages.begin(), pool.stages.end(),
                                [&](const auto& pooled) { return pooled->free_for(connection); });
    if (smaller == pool.stages.end()) return nullptr;
    const PooledStage* leaving = smaller->get();
    pool.drop_if([&](const PooledStage& pooled) { return &pooled == leaving; });
  }
  Source* source = pool.source;
  lock.unlock();  // the host's answer takes a round trip
  Result<Stage> made = source->make_stage((size + kStageGranule - 1) / kStageGranule * kStageGranule);
  lock.lock();
  if (!made.ok()) {
    pool.next_request = std::chrono::steady_clock::now() + kStageRetryPause;
    return nullptr;
  }
  auto pooled = std::make_unique<PooledStage>();
  pooled->stage = std::move(*made);
  PooledStage* kept = pool.add(std::move(pooled));
  return kept != nullptr ? hand_out(*kept) : nullptr;
}

bool holds(const void* block) {
  for (const auto& slot : pool().published)
    if (slot.load(std::memory_order_acquire) == block) return true;
  return false;
}

void give_back(void* block) {
  Pool& pool = staging::pool();
  std::lock_guard lock(pool.mutex);
  PooledStage* pooled = pool.find(block);
  if (pooled == nullptr) return;
  pooled->taken = false;
  if (pool.source != nullptr) pool.drop_stale(pool.source->connection());
}

std::optional<Claim> claim(const void* pixels, uint64_t bytes, uint64_t buffer,
                           uint64_t connection) {
  // Most pixels handed to an upload are no stage's: that is told without the lock.
  if (!holds(pixels)) return std::nullopt;
  Pool& pool = staging::pool();
  std::lock_guard lock(pool.mutex);
  PooledStage* pooled = pool.find(pixels);
  if (pooled == nullptr || !pooled->taken || pooled->stage.connection != connection ||
      bytes > pooled->stage.capacity || !pooled->copied())
    return std::nullopt;
  pooled->ticket = ++pool.next_ticket;
  pooled->buffer = buffer;
  return Claim{pooled->stage.id, pooled->ticket};
}

Copies wait_for_copies(uint64_t buffer, uint64_t connection, int timeout_ms,
                       const std::function<bool()>& link_gone) {
  Pool& pool = staging::pool();
  if (pool.pooled.load(std::memory_order_acquire) == 0) return Copies::kDone;
  // The clock is read only once something is pending.
  std::chrono::steady_clock::time_point deadline, next_look;
  for (bool first = true;; first = false) {
    {
      std::lock_guard lock(pool.mutex);
      const bool pending = std::any_of(pool.stages.begin(), pool.stages.end(), [&](const auto& pooled) {
        return pooled->buffer == buffer && pooled->stage.connection == connection &&
               !pooled->copied();
      });
      if (!pending) return Copies::kDone;
    }
    // A host copy takes some tens of microseconds; this is the rare case of
    // every stage in flight, two threads uploading into one buffer, or a
    // host that went away with a rectangle it had not copied.
    const auto now = std::chrono::steady_clock::now();
    if (first) {
      deadline = now + std::chrono::milliseconds(timeout_ms);
      next_look = now;
    }
    if (now >= next_look) {
      if (link_gone()) return Copies::kLinkGone;
      next_look = now + std::chrono::milliseconds(1);
    }
    if (now >= deadline) return Copies::kLate;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

void before_fork() { pool().mutex.lock(); }
void after_fork_in_parent() { pool().mutex.unlock(); }
void after_fork_in_child() {
  // Stages in the hands of threads that are not in the child stay mapped;
  // the rest go (the child's connection will be a new one).
  Pool& pool = staging::pool();
  pool.drop_stale(0);
  for (const auto& pooled : pool.stages) pooled->stage.connection = 0;
  pool.mutex.unlock();
}

}  // namespace zel::staging
