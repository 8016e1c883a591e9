#include "address_set.h"

#include <atomic>
#include <cstdlib>

// An open-addressing table with linear probing. Readers take no lock: a
// sequence number, odd while a writer changes the table, tells a reader that
// its probe may have seen half a change, and it probes again. Removal shifts
// later entries back instead of leaving markers behind, so the table never
// fills with dead slots. A table that grows is replaced by one twice its size
// and the old one is kept, since a reader may still be probing it: what stays
// allocated is at most twice the largest table.
struct AddressSet::Table {
  std::uint32_t mask;  // capacity - 1; the capacity is a power of two
  std::atomic<std::uint32_t>* slots;  // 0: empty
};

namespace {

using Table = AddressSet::Table;

constexpr std::uint32_t kFirstCapacity = 256;

std::uint32_t home(std::uint32_t address, std::uint32_t mask) {
  // Records are 8-byte aligned; the multiplier spreads neighbours apart.
  const std::uint32_t mixed = (address >> 3) * 0x9E3779B1u;
  return (mixed ^ (mixed >> 15)) & mask;
}

Table* make_table(std::uint32_t capacity) {
  // calloc, not new: nothing here may throw, and zero bytes are empty slots.
  auto* table = static_cast<Table*>(std::calloc(1, sizeof(Table)));
  auto* slots =
      static_cast<std::atomic<std::uint32_t>*>(std::calloc(capacity, sizeof(std::uint32_t)));
  if (table == nullptr || slots == nullptr) {
    std::free(table);
    std::free(slots);
    return nullptr;
  }
  table->mask = capacity - 1;
  table->slots = slots;
  return table;
}

void place(Table& table, std::uint32_t address) {
  std::uint32_t i = home(address, table.mask);
  while (table.slots[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & table.mask;
  table.slots[i].store(address, std::memory_order_relaxed);
}

}  // namespace

void AddressSet::begin_change() noexcept {
  sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}

void AddressSet::end_change() noexcept {
  sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// A table with room for one more entry at a load of at most three quarters,
// or null when memory ran out and the current one is full.
AddressSet::Table* AddressSet::table_with_room() noexcept {
  Table* table = table_.load(std::memory_order_relaxed);
  const std::uint32_t capacity = table == nullptr ? 0 : table->mask + 1;
  if (std::uint64_t{entries_ + 1} * 4 <= std::uint64_t{capacity} * 3) return table;
  Table* larger = make_table(capacity == 0 ? kFirstCapacity : capacity * 2);
  if (larger == nullptr) return entries_ + 1 < capacity ? table : nullptr;
  for (std::uint32_t i = 0; table != nullptr && i <= table->mask; ++i)
    if (std::uint32_t address = table->slots[i].load(std::memory_order_relaxed)) place(*larger, address);
  table_.store(larger, std::memory_order_release);
  return larger;
}

bool AddressSet::add(std::uint32_t address) noexcept {
  if (contains(address)) return true;
  Table* table = table_with_room();
  if (table == nullptr) return false;
  begin_change();
  place(*table, address);
  end_change();
  ++entries_;
  return true;
}

void AddressSet::remove(std::uint32_t address) noexcept {
  Table* table = table_.load(std::memory_order_relaxed);
  if (table == nullptr) return;
  const std::uint32_t mask = table->mask;
  std::uint32_t hole = home(address, mask);
  for (;; hole = (hole + 1) & mask) {
    const std::uint32_t found = table->slots[hole].load(std::memory_order_relaxed);
    if (found == 0) return;
    if (found == address) break;
  }
  begin_change();
  table->slots[hole].store(0, std::memory_order_relaxed);
  // Later entries of the same run move back into the hole when their home
  // does not lie between the hole and where they stand.
  for (std::uint32_t next = (hole + 1) & mask;; next = (next + 1) & mask) {
    const std::uint32_t moving = table->slots[next].load(std::memory_order_relaxed);
    if (moving == 0) break;
    const std::uint32_t from_home = (next - home(moving, mask)) & mask;
    if (from_home >= ((next - hole) & mask)) {
      table->slots[hole].store(moving, std::memory_order_relaxed);
      table->slots[next].store(0, std::memory_order_relaxed);
      hole = next;
    }
  }
  end_change();
  --entries_;
}

bool AddressSet::contains(std::uint32_t address) const noexcept {
  for (;;) {
    const std::uint32_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1) != 0) continue;  // a writer is inside a change of a few stores
    const Table* table = table_.load(std::memory_order_acquire);
    bool found = false;
    if (table != nullptr) {
      std::uint32_t i = home(address, table->mask);
      for (std::uint32_t probed = 0; probed <= table->mask; ++probed, i = (i + 1) & table->mask) {
        const std::uint32_t slot = table->slots[i].load(std::memory_order_relaxed);
        if (slot == address) found = true;
        if (slot == address || slot == 0) break;
      }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) return found;
  }
}
