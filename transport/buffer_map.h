// The buffer registry: one per process, defined by libzel.so and shared with
// the module. An ordered map with unique keys, from the address of a buffer
// handle (ordered as an unsigned number) to a 32-bit value.
//
// Every member takes the registry's own lock, so insertions, erasures and
// lookups from any number of threads stay consistent. A plain mutex: every
// hold is a few dozen instructions, and lock looks entries up on each call,
// where a reader-writer lock's dearer entry would cost more than it shares.
#ifndef ZEL_TRANSPORT_BUFFER_MAP_H
#define ZEL_TRANSPORT_BUFFER_MAP_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

class __attribute__((visibility("default"))) ZelBufferMap {
 public:
  using Key = std::uintptr_t;

  // Hidden, so that no build exports it: only the library that defines the
  // registry constructs one.
  __attribute__((visibility("hidden"))) ZelBufferMap() = default;

  // Adds (key, value) unless key is present; an existing entry stays as it is.
  // Returns whether an entry was added.
  bool insert(Key key, std::uint32_t value);
  // Removes key's entry; returns whether there was one.
  bool erase(Key key);
  bool contains(Key key) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<Key, std::uint32_t> entries_;
};

extern __attribute__((visibility("default"))) ZelBufferMap gZelBufferMap;

#endif
