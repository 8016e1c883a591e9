// Staging memory on the guest's side. Large tq_malloc blocks are handed out
// from stages: memory files the host made and sealed for this process's
// connection (protocol: StageRequest). A rectangle the module packs into
// such a block already lies where the host can read it, so ctlUpdateBuffer
// names the block (a staged update) instead of copying it, and the host
// copies it into the buffer on its side. A stage whose update the
// host has not copied yet is not handed out again: tq_malloc takes another,
// or the C library's heap, and never waits.
//
// Every call here is safe from any thread.
#ifndef ZEL_LIB_STAGING_H
#define ZEL_LIB_STAGING_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "result.h"
#include "shared_mapping.h"

namespace zel::staging {

// A stage as the host handed it over `connection` (a number that names one
// connection of this process, never reused).
struct Stage {
  uint64_t connection = 0;
  uint64_t id = 0;
  SharedMapping memory;  // the host's control page, then `capacity` bytes of pixels
  size_t capacity = 0;
};

// Where stages come from: the host link.
class Source {
 public:
  // The current connection's number; 0 when there is none.
  virtual uint64_t connection() = 0;
  // A new stage of at least `bytes` over that connection.
  virtual Result<Stage> make_stage(size_t bytes) = 0;

 protected:
  ~Source() = default;
};
void set_source(Source* source);

// tq_malloc's side: a block of at least `size` bytes in a stage, or null
// (no host, the stages are all in use, or the host gives no more).
void* take(size_t size);
// tq_free's side: whether `block` was taken from a stage, from the pool's
// own records (without its lock); and giving such a block back.
bool holds(const void* block);
void give_back(void* block);

// ctlUpdateBuffer's side: when `pixels` is a block taken from a stage of
// `connection` that holds `bytes` and carries no update yet, the stage and
// the ticket its update into `buffer` goes with; the block is then the
// host's until it writes the ticket back.
struct Claim {
  uint64_t stage;
  uint64_t ticket;
};
std::optional<Claim> claim(const void* pixels, uint64_t bytes, uint64_t buffer,
                           uint64_t connection);
// Before pixels reach `buffer` any other way: waits (at most `timeout_ms`)
// until the host has copied every staged update sent into it over
// `connection`, so that an older rectangle cannot land over a newer one.
// While it waits it asks `link_gone` now and then: a host that has gone
// copies nothing more.
enum class Copies { kDone, kLate, kLinkGone };
Copies wait_for_copies(uint64_t buffer, uint64_t connection, int timeout_ms,
                       const std::function<bool()>& link_gone);

// The pool across fork(): held by the forking thread, dropped in the child
// (whose connection is new).
void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

}  // namespace zel::staging

#endif
