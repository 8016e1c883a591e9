// A set of record addresses that any thread may read without a lock, so that
// telling which copy a handle is (handle_copy.h) costs lock and unlock no
// shared lock. Changes are serialised by the caller (the registry's lock,
// registry.h).
//
// A set is plain memory that is never given back while the process lives:
// it answers calls made while the process exits, and a forked child starts
// with its parent's set, which matches the records the child inherited.
#ifndef ZEL_BUFFER_ADDRESS_SET_H
#define ZEL_BUFFER_ADDRESS_SET_H

#include <atomic>
#include <cstdint>

// Constant-initialised and trivially destructible: usable from the first
// call to the last.
class AddressSet {
 public:
  constexpr AddressSet() = default;
  AddressSet(const AddressSet&) = delete;
  AddressSet& operator=(const AddressSet&) = delete;

  // Adds `address` (never 0). False when memory for the set ran out; the set
  // is then as it was. The caller serialises changes.
  [[nodiscard]] bool add(std::uint32_t address) noexcept;
  // Removes `address` if it is there. The caller serialises changes.
  void remove(std::uint32_t address) noexcept;
  // Whether `address` is in the set; any thread, no lock.
  bool contains(std::uint32_t address) const noexcept;

  struct Table;  // defined with the set's code

 private:
  Table* table_with_room() noexcept;
  void begin_change() noexcept;
  void end_change() noexcept;

  std::atomic<Table*> table_{nullptr};
  std::atomic<std::uint32_t> sequence_{0};  // odd while a writer changes the table
  std::uint32_t entries_ = 0;               // writers only
};

#endif
