// Registration, lock and unlock within one process.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "injection.h"
#include "module_fixture.h"
#include "process_resources.h"

namespace {

using testing_support::address_is_mapped;
using testing_support::reaches_executed_program;

// Pixel rows start this far into a mapping. A 32x32 buffer at 4 bytes a pixel therefore takes 4096
// + 4096 = 8192 bytes.
constexpr std::uint32_t kPage = 4096;

// Calls the module through its function table, as a user of the HAL does, and checks three things
// afterwards: the status, the fields of the handle, and the calls and log lines that the test
// transport recorded.
class AccessTest : public ModuleTest {
 protected:
  buffer_handle_t handle_of(ZelClientBuffer* b) { return reinterpret_cast<buffer_handle_t>(b); }
  int lock(ZelClientBuffer* b, int l, int t, int w, int h, void** vaddr, int usage = 0x33) {
    return module()->lock(module(), handle_of(b), usage, l, t, w, h, vaddr);
  }
  int unlock(ZelClientBuffer* b) { return module()->unlock(module(), handle_of(b)); }
  int register_buffer(ZelClientBuffer* b) { return module()->registerBuffer(module(), handle_of(b)); }
  int unregister_buffer(ZelClientBuffer* b) {
    return module()->unregisterBuffer(module(), handle_of(b));
  }
  // Follows the handle's base field, so it is good only while that field holds a live mapping in
  // this process.
  std::uint8_t* pixels(ZelClientBuffer* b) { return static_cast<std::uint8_t*>(b->base) + kPage; }

  // Each byte of the pixel rows holds its own offset, so a copy shows where it came from.
  void fill_with_offsets(ZelClientBuffer* b) {
    const std::size_t bytes = std::size_t(b->width) * b->height * b->bpp;
    // The second term keeps the pattern from repeating every 256 bytes: offset 0 gives 0, while
    // offset 256 gives 1792 + 1, which is 1 in a byte. A copy taken from the wrong row would
    // otherwise look right whenever the rows lay a multiple of 256 bytes apart.
    for (std::size_t i = 0; i < bytes; ++i) pixels(b)[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  // The bytes an upload of this rectangle should carry, rows joined without the gaps between them.
  // In a buffer 48 pixels wide with 4 bytes a pixel, the corner 3,4 starts at (4 * 48 + 3) * 4 =
  // 780.
  std::vector<std::uint8_t> rectangle(ZelClientBuffer* b, int l, int t, int w, int h) {
    std::vector<std::uint8_t> packed;
    for (int row = t; row < t + h; ++row) {
      const std::uint8_t* start = pixels(b) + (std::size_t(row) * b->width + l) * b->bpp;
      packed.insert(packed.end(), start, start + std::size_t(w) * b->bpp);
    }
    return packed;
  }
  // A copy of a handle as another process would receive it.
  ZelClientBuffer* received_copy(const ZelClientBuffer* b) {
    // Copies the fields as they stand, including base, pid and createdBuf, which mean something
    // only to the sender. The descriptor is duplicated so that closing the copy's leaves the
    // original buffer's open.
    auto* copy = new ZelClientBuffer(*b);
    copy->fd = dup(b->fd);
    return copy;
  }
  // Frees the descriptor and the handle but not a mapping, so a registered copy has to be
  // unregistered first.
  void drop_copy(ZelClientBuffer* copy) {
    close(copy->fd);
    delete copy;
  }
  // Counts uploads recorded so far, not those since the previous check; later expectations in a
  // test include the earlier uploads.
  std::size_t updates() { return transport().calls_named("ctlUpdateBuffer").size(); }
};

// A rectangle that covers the whole buffer is already contiguous in the mapping, so unlock hands
// the transport a pointer into it.
TEST_F(AccessTest, WholeBufferUploadsStraightFromTheMapping) {
  ZelClientBuffer* b = allocate(40, 30, 1, 0x33);
  fill_with_offsets(b);
  void* vaddr = nullptr;
  ASSERT_EQ(lock(b, 0, 0, 40, 30, &vaddr), 0);
  EXPECT_EQ(vaddr, pixels(b));
  EXPECT_EQ(updates(), 0u) << "nothing moves at lock";
  const std::size_t mallocs = transport().malloc_sizes.size();
  ASSERT_EQ(unlock(b), 0);
  EXPECT_EQ(transport().malloc_sizes.size(), mallocs) << "no scratch copy";
  auto sent = transport().calls_named("ctlUpdateBuffer");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, b->hostId);
  EXPECT_EQ(sent[0].args, (std::vector<std::int64_t>{0, 0, 40, 30, 0x1908, 0x1401}));
  EXPECT_EQ(sent[0].pixels, pixels(b));
  // A zero size is how the handle says that nothing is pending.
  EXPECT_EQ(b->lockWidth, 0);
  EXPECT_EQ(b->lockHeight, 0);
  release(b);
}

// Anything less than the full buffer takes the copying path, even full-width rows that are
// contiguous already. The first case packs 5 * 6 pixels of 4 bytes into 120 bytes.
TEST_F(AccessTest, PartialRectanglesArePackedIntoOneScratchCopy) {
  struct Case {
    int format, l, t, w, h;
  } cases[] = {
      {1, 3, 4, 5, 6},    // columns 3..7 of rows 4..9
      {1, 0, 10, 48, 20}, // whole rows are still copied
      {3, 47, 39, 1, 1},  // the last pixel
      {4, 1, 0, 46, 40},  // all rows, not all columns
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format("format %d at %d,%d size %dx%d", c.format, c.l, c.t, c.w, c.h));
    ZelClientBuffer* b = allocate(48, 40, c.format, 0x33);
    fill_with_offsets(b);
    void* vaddr = nullptr;
    ASSERT_EQ(lock(b, c.l, c.t, c.w, c.h, &vaddr), 0);
    EXPECT_EQ(vaddr, pixels(b)) << "the first pixel, not the rectangle's corner";
    // Taken after lock and before unlock, so the differences below belong to unlock alone: one
    // allocation, and no block still live.
    const std::size_t blocks = transport().live_blocks.size();
    const std::size_t mallocs = transport().malloc_sizes.size();
    ASSERT_EQ(unlock(b), 0);
    ASSERT_EQ(transport().malloc_sizes.size(), mallocs + 1);
    EXPECT_EQ(transport().malloc_sizes.back(), std::uint32_t(c.w) * c.h * b->bpp);
    EXPECT_EQ(transport().live_blocks.size(), blocks) << "released after the upload";
    auto sent = transport().calls_named("ctlUpdateBuffer");
    // One upload per round, so this relies on the previous round's calls having left the record.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args, (std::vector<std::int64_t>{c.l, c.t, c.w, c.h, b->glFormat, b->glType}));
    EXPECT_EQ(sent[0].bytes, rectangle(b, c.l, c.t, c.w, c.h));
    release(b);
    set_tracing(false);
  }
}

// A rectangle may touch the right and bottom edges but not cross them: 15 + 5 = 20 fits a width of
// 20, 16 + 5 = 21 does not. The cases with 0x7fffffff catch a sum done in 32 bits, where
// 0x7fffffff + 1 turns negative and would pass as small.
TEST_F(AccessTest, LockBounds) {
  ZelClientBuffer* b = allocate(20, 10, 1, 0x33);
  set_tracing(false);
  struct Case {
    int l, t, w, h;
    int status;
    // Null for an accepted rectangle. Negative arguments are logged with their values; a rectangle
    // that is merely too large gets the short line.
    const char* line;  // level 2, after "[tid] "
  } cases[] = {
      {0, 0, 20, 10, 0, nullptr},
      {15, 0, 5, 1, 0, nullptr},
      {0, 9, 1, 1, 0, nullptr},
      {16, 0, 5, 1, -EINVAL, "ZelGrallocLock: Invalid dimensions for lock\n"},
      {0, 5, 1, 6, -EINVAL, "ZelGrallocLock: Invalid dimensions for lock\n"},
      {0x7fffffff, 0, 1, 1, -EINVAL, "ZelGrallocLock: Invalid dimensions for lock\n"},
      {1, 1, 0x7fffffff, 1, -EINVAL, "ZelGrallocLock: Invalid dimensions for lock\n"},
      {-1, 0, 1, 1, -EINVAL, "ZelGrallocLock: Invalid dimensions for lock: l -1, t 0, w 1, h 1\n"},
      {0, -2, 1, 1, -EINVAL, "ZelGrallocLock: Invalid dimensions for lock: l 0, t -2, w 1, h 1\n"},
      {0, 0, -3, 1, -EINVAL, "ZelGrallocLock: Invalid dimensions for lock: l 0, t 0, w -3, h 1\n"},
      {0, 0, 1, -4, -EINVAL, "ZelGrallocLock: Invalid dimensions for lock: l 0, t 0, w 1, h -4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format("%d,%d %dx%d", c.l, c.t, c.w, c.h));
    transport().lines.clear();
    // Accepted cases are not unlocked, so their rectangle would stay in the handle and spoil the
    // zero width expected after a refusal.
    b->lockWidth = b->lockHeight = b->lockLeft = b->lockTop = 0;
    // Its own address serves as a marker that lock has no reason to write, so an untouched output
    // can be told from one set to null.
    void* vaddr = &vaddr;
    EXPECT_EQ(lock(b, c.l, c.t, c.w, c.h, &vaddr), c.status);
    if (c.status == 0) {
      EXPECT_EQ(vaddr, pixels(b));
      EXPECT_EQ(b->lockLeft, c.l);
      EXPECT_EQ(b->lockTop, c.t);
      EXPECT_EQ(b->lockWidth, c.w);
      EXPECT_EQ(b->lockHeight, c.h);
      EXPECT_TRUE(transport().lines.empty());
    } else {
      EXPECT_EQ(vaddr, &vaddr) << "a refused rectangle leaves *vaddr alone";
      EXPECT_EQ(b->lockWidth, 0);
      EXPECT_EQ(texts_at(2), std::vector<std::string>{thread_line("%s", c.line)});
      EXPECT_EQ(transport().lines.size(), 1u);
    }
  }
  release(b);
}

// A lock with no width or no height succeeds and returns the pixel address, yet the following
// unlock has nothing to upload. Both dimensions are tried as zero, since either one makes the
// rectangle empty.
TEST_F(AccessTest, EmptyRectangleLeavesNothingPending) {
  ZelClientBuffer* b = allocate(8, 8, 1, 0x33);
  for (auto [w, h] : {std::pair{0, 5}, std::pair{5, 0}}) {
    void* vaddr = nullptr;
    ASSERT_EQ(lock(b, 1, 1, w, h, &vaddr), 0);
    EXPECT_EQ(vaddr, pixels(b));
    ASSERT_EQ(unlock(b), 0);
  }
  EXPECT_EQ(updates(), 0u);
  release(b);
}

// Locks are not counted and rectangles are not merged: the handle has room for one, and the second
// lock overwrites the first. Here only columns 2 to 6 of rows 3 to 8 are sent, so pixel 0,0 of the
// first rectangle is not.
TEST_F(AccessTest, OneUnlockEndsAnyNumberOfLocksAndSendsTheLastRectangle) {
  ZelClientBuffer* b = allocate(16, 16, 1, 0x33);
  void* vaddr = nullptr;
  ASSERT_EQ(lock(b, 0, 0, 4, 4, &vaddr), 0);
  ASSERT_EQ(lock(b, 2, 3, 5, 6, &vaddr), 0);
  ASSERT_EQ(unlock(b), 0);
  ASSERT_EQ(unlock(b), 0);  // nothing pending any more
  auto sent = transport().calls_named("ctlUpdateBuffer");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].args[0], 2);
  EXPECT_EQ(sent[0].args[1], 3);
  EXPECT_EQ(sent[0].args[2], 5);
  EXPECT_EQ(sent[0].args[3], 6);
  EXPECT_EQ(b->lockLeft, 2) << "unlock keeps the corner";
  EXPECT_EQ(b->lockTop, 3);
  // The corner is still 2,3 at this point, so this shows that a leftover corner without a size
  // does not start another copy.
  const std::size_t mallocs = transport().malloc_sizes.size();
  ASSERT_EQ(unlock(b), 0);
  EXPECT_EQ(transport().malloc_sizes.size(), mallocs);
  release(b);
}

TEST_F(AccessTest, ScratchCopyFailureKeepsTheRectangleForTheNextUnlock) {
  ZelClientBuffer* b = allocate(16, 16, 1, 0x33);
  void* vaddr = nullptr;
  // The rectangle has to be partial: a whole-buffer lock needs no scratch memory and would not
  // meet the failure.
  ASSERT_EQ(lock(b, 1, 1, 3, 3, &vaddr), 0);
  // Zero makes the next transport allocation fail; -1 further down lets allocations succeed again.
  transport().mallocs_before_failure = 0;
  // Unlock reports success although nothing was uploaded. The log line and the rectangle left in
  // the handle are the only signs, and that rectangle is what lets the second unlock send it.
  EXPECT_EQ(unlock(b), 0);
  EXPECT_EQ(updates(), 0u);
  EXPECT_EQ(b->lockWidth, 3);
  EXPECT_EQ(texts_at(1), std::vector<std::string>{thread_line(
                             "ZelGrallocUnlock: (module %p, buffer %p): failed to allocate mem\n",
                             static_cast<const void*>(module()), static_cast<void*>(b))});
  transport().mallocs_before_failure = -1;
  EXPECT_EQ(unlock(b), 0);
  EXPECT_EQ(updates(), 1u);
  EXPECT_EQ(b->lockWidth, 0);
  release(b);
}

// This usage gives a region of one page, so the address where pixel rows would start already lies
// past its end. Lock has to refuse, and unlock must not trust the rectangle fields, since 64 * 64
// pixels would be read from beyond the mapping.
TEST_F(AccessTest, BufferWithoutCpuUsageHasNoPixelsToLock) {
  ZelClientBuffer* b = allocate(64, 64, 1, 0x100);
  ASSERT_EQ(b->size, kPage);
  void* vaddr = &vaddr;
  EXPECT_EQ(lock(b, 0, 0, 64, 64, &vaddr), -EINVAL);
  EXPECT_EQ(vaddr, &vaddr);
  EXPECT_EQ(texts_at(2), std::vector<std::string>{thread_line(
                             "ZelGrallocLock: No CPU pixels in buffer %p\n", static_cast<void*>(b))});
  // Rectangle fields filled in by hand (as a sender could) are not read either.
  b->lockWidth = 64;
  b->lockHeight = 64;
  EXPECT_EQ(unlock(b), 0);
  EXPECT_EQ(updates(), 0u);
  release(b);
}

// Registering in the allocating process reuses the mapping that alloc made, and unregistering
// leaves it in place; it goes only when the buffer is freed. Repeating the cycle would show a
// mapping leaked or lost per round.
TEST_F(AccessTest, AllocatingProcessRegistersItsOwnBufferOnItsOneMapping) {
  ZelClientBuffer* b = allocate(16, 16, 1, 0x33);
  void* own_mapping = b->base;
  void* vaddr = nullptr;
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(register_buffer(b), 0);
    EXPECT_EQ(b->pid, getpid());
    EXPECT_EQ(b->base, own_mapping);
    // The transport's error reaches the caller unchanged, and the earlier registration survives
    // it: the lock and unregister that follow still work.
    transport().register_result = -71;  // registered already: the transport's answer
    EXPECT_EQ(register_buffer(b), -71);
    transport().register_result = 0;
    ASSERT_EQ(lock(b, 0, 0, 16, 16, &vaddr), 0);
    ASSERT_EQ(unlock(b), 0);
    ASSERT_EQ(unregister_buffer(b), 0);
    EXPECT_EQ(b->pid, 0);
    EXPECT_EQ(region_mappings(), 1) << "round " << round;
    ASSERT_EQ(lock(b, 0, 0, 16, 16, &vaddr), 0) << "the buffer is still this process's";
    EXPECT_EQ(vaddr, pixels(b));
    ASSERT_EQ(unlock(b), 0);
  }
  EXPECT_EQ(b->base, own_mapping);
  // Two register calls a round, the refused one included, make 40 over 20 rounds; one unregister a
  // round makes 20.
  EXPECT_EQ(transport().calls_named("ctlRegisterBuffer").size(), 40u);
  EXPECT_EQ(transport().calls_named("ctlUnregisterBuffer").size(), 20u);
  ASSERT_EQ(unregister_buffer(b), 0);  // not registered any more: nothing happens
  EXPECT_EQ(transport().calls_named("ctlUnregisterBuffer").size(), 20u);

  ASSERT_EQ(register_buffer(b), 0);  // freed while registered
  release(b);
  EXPECT_EQ(region_mappings(), 0);
  EXPECT_FALSE(address_is_mapped(own_mapping));
}

// A buffer fresh from alloc has pid 0, so unregister returns success without telling the transport
// and without touching the mapping that alloc made.
TEST_F(AccessTest, UnregisterOfAHandleNotRegisteredHereDoesNothing) {
  ZelClientBuffer* b = allocate(8, 8, 1, 0x33);
  void* base = b->base;
  ASSERT_EQ(unregister_buffer(b), 0);
  EXPECT_EQ(b->base, base);
  EXPECT_EQ(b->pid, 0);
  EXPECT_TRUE(transport().calls_named("ctlUnregisterBuffer").empty());
  release(b);
}

TEST_F(AccessTest, ReceivedCopyIsUsableOnlyAfterRegistration) {
  ZelClientBuffer* b = allocate(8, 8, 1, 0x33);
  ZelClientBuffer* copy = received_copy(b);
  copy->pid = getpid() + 1;  // registered by its sender
  copy->lockWidth = copy->lockHeight = 8;  // and left pending there
  void* vaddr = &vaddr;
  EXPECT_EQ(lock(copy, 0, 0, 8, 8, &vaddr), -EINVAL) << "base is the sender's address";
  // An unusable handle sets the output to null, unlike a rectangle out of bounds, which leaves it
  // as it was.
  EXPECT_EQ(vaddr, nullptr);
  EXPECT_EQ(unlock(copy), 0);
  EXPECT_EQ(updates(), 0u);

  copy->pid = 0;  // from the allocating process: createdBuf names a record elsewhere
  EXPECT_EQ(lock(copy, 0, 0, 8, 8, &vaddr), -EINVAL);
  // Even where the copy lands at the very address its allocator's record had,
  // as in processes forked from one parent, it is not this process's record.
  copy->createdBuf = copy;
  // An allocated buffer's createdBuf is its own address, so the copy now matches that too; the
  // field alone must not make it lockable.
  EXPECT_EQ(lock(copy, 0, 0, 8, 8, &vaddr), -EINVAL);

  ASSERT_EQ(register_buffer(copy), 0);
  EXPECT_EQ(copy->pid, getpid());
  ASSERT_EQ(lock(copy, 0, 0, 8, 8, &vaddr), 0);
  static_cast<std::uint8_t*>(vaddr)[0] = 0x5A;
  EXPECT_EQ(pixels(b)[0], 0x5A) << "both mappings show the same region";
  ASSERT_EQ(unlock(copy), 0);
  EXPECT_EQ(updates(), 1u);

  // Leaves a rectangle pending across the unregister. Unlock then has to succeed without reading,
  // because the address it would read from is no longer mapped.
  ASSERT_EQ(lock(copy, 0, 0, 2, 2, &vaddr), 0);
  ASSERT_EQ(unregister_buffer(copy), 0);
  EXPECT_EQ(unlock(copy), 0) << "pending, but the mapping is gone";
  EXPECT_EQ(updates(), 1u);
  drop_copy(copy);
  release(b);
}

// A sender can write this process's id into a copy's `pid`: the copy would
// then pass for one registered here, and its `base`, an address the sender
// chose, for this process's mapping.
// What register checked stays true while the mapping lives: no process that
// holds the region's descriptor can shrink it under another's mapping.
TEST_F(AccessTest, RegionKeepsTheSizeRegisterChecked) {
  // The string is set where the size of a region can still change after it is made, and the resize
  // checks below cannot hold there.
  if (kRegionWeakness.size_can_change != nullptr) GTEST_SKIP() << kRegionWeakness.size_can_change;
  ZelClientBuffer* b = allocate(32, 32, 1, 0x33);
  ZelClientBuffer* copy = received_copy(b);
  ASSERT_EQ(register_buffer(copy), 0);
  EXPECT_NE(ftruncate(b->fd, 0), 0) << "the sender cannot shrink it";
  EXPECT_NE(ftruncate(copy->fd, 2 * b->size), 0) << "nor grow it";
  void* vaddr = nullptr;
  ASSERT_EQ(lock(copy, 0, 0, 32, 32, &vaddr), 0);
  // Byte 4095 of the pixels is the last of the region's second page. Had the file been shortened
  // under the mapping, this write would raise SIGBUS.
  static_cast<std::uint8_t*>(vaddr)[32 * 32 * 4 - 1] = 1;  // the last pixel is backed
  ASSERT_EQ(unlock(copy), 0);
  ASSERT_EQ(unregister_buffer(copy), 0);
  drop_copy(copy);
  release(b);
}

TEST_F(AccessTest, CopyThatClaimsToBeRegisteredHereIsNot) {
  ZelClientBuffer* b = allocate(8, 8, 1, 0x33);
  // Real, readable memory of the right size, so code that wrongly used this address would not
  // crash; it would show up as an upload or a successful lock instead.
  void* chosen = mmap(nullptr, b->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(chosen, MAP_FAILED);
  ZelClientBuffer* copy = received_copy(b);
  copy->pid = getpid();
  copy->base = chosen;
  void* vaddr = &vaddr;
  EXPECT_EQ(lock(copy, 0, 0, 8, 8, &vaddr), -EINVAL);
  EXPECT_EQ(vaddr, nullptr);
  // Gives unlock a pending rectangle, so that it has a reason to read from base if it takes the
  // copy for a registered one.
  copy->lockWidth = copy->lockHeight = 8;
  EXPECT_EQ(unlock(copy), 0);
  EXPECT_EQ(updates(), 0u) << "nothing read from the chosen address";
  EXPECT_EQ(unregister_buffer(copy), 0);
  EXPECT_TRUE(address_is_mapped(chosen)) << "unregister unmaps only what register mapped";
  EXPECT_TRUE(transport().calls_named("ctlUnregisterBuffer").empty());

  // Registration maps the region anew, as for any copy from elsewhere.
  copy->pid = getpid();
  copy->base = chosen;
  ASSERT_EQ(register_buffer(copy), 0);
  EXPECT_NE(copy->base, chosen);
  ASSERT_EQ(lock(copy, 0, 0, 8, 8, &vaddr), 0);
  static_cast<std::uint8_t*>(vaddr)[0] = 0x3C;
  EXPECT_EQ(pixels(b)[0], 0x3C) << "the region, not the chosen memory";
  ASSERT_EQ(unlock(copy), 0);
  ASSERT_EQ(unregister_buffer(copy), 0);
  drop_copy(copy);
  // Kept mapped until now so that the kernel could not place the region at the same address, which
  // would make the comparison of base with chosen meaningless.
  munmap(chosen, b->size);
  release(b);
}

// With descriptor -1 there is nothing to map, yet register succeeds, takes the pid and informs the
// transport. Base has to be cleared, because the copied value is a live address here and lock
// would otherwise hand it out.
TEST_F(AccessTest, HandleWithoutDescriptorRegistersWithoutMapping) {
  ZelClientBuffer* b = allocate(8, 8, 1, 0x33);
  ZelClientBuffer copy = *b;
  copy.fd = -1;
  copy.pid = 0;
  const int mappings = region_mappings();
  ASSERT_EQ(register_buffer(&copy), 0);
  EXPECT_EQ(copy.pid, getpid());
  EXPECT_EQ(copy.base, nullptr) << "the base it arrived with is not ours";
  EXPECT_EQ(region_mappings(), mappings);
  EXPECT_EQ(transport().calls_named("ctlRegisterBuffer").size(), 1u);
  void* vaddr = &vaddr;
  EXPECT_EQ(lock(&copy, 0, 0, 1, 1, &vaddr), -EINVAL);
  EXPECT_EQ(vaddr, nullptr);
  ASSERT_EQ(unregister_buffer(&copy), 0);
  release(b);
}

TEST_F(AccessTest, FailedMappingOnRegisterCanBeRetried) {
  ZelClientBuffer* b = allocate(8, 8, 1, 0x33);
  ZelClientBuffer* copy = received_copy(b);
  // A leftover owner id, to show that a failed register resets the field to 0 and does not leave
  // the old value behind.
  copy->pid = 4242;
  // The second round fails the mapping with errno 0. Negating that would return 0, which means
  // success, so the module answers -ENOMEM while the log keeps the raw 0.
  for (int error : {ENOMEM, 0}) {
    injection::fail_next_mapping(copy->size, error);
    EXPECT_EQ(register_buffer(copy), error != 0 ? -error : -ENOMEM);
    EXPECT_EQ(copy->base, nullptr);
    EXPECT_EQ(copy->pid, 0);
    // Mapping comes before the transport call, so a failure leaves no registration to undo and the
    // plain retry below can succeed.
    EXPECT_TRUE(transport().calls_named("ctlRegisterBuffer").empty());
    EXPECT_EQ(texts_at(1).back(),
              thread_line("ZelGrallocRegisterBuffer: Failed to mmap: err %d fd %d\n", error,
                          copy->fd));
  }
  EXPECT_EQ(register_buffer(copy), 0);
  EXPECT_NE(copy->base, nullptr);
  EXPECT_EQ(unregister_buffer(copy), 0);
  drop_copy(copy);
  release(b);
}

// A received copy says how large its region is; the region's file says how
// large it really is. Mapping what is not there would fault on first touch.
// A descriptor that cannot be mapped at all fails as its mapping fails.
TEST_F(AccessTest, CopyThatClaimsMoreThanItsRegionHoldsIsRefused) {
  struct Lie {
    const char* what;
    // Changes one thing about an otherwise truthful copy, either a field or its descriptor.
    void (*tell)(ZelClientBuffer&);
    int status;
    const char* line;  // after the name; %d is the copy's descriptor; a prefix
  };
  // Ends before the needed size, which differs from lie to lie; the line is compared only as far
  // as this.
  constexpr char kTooSmall[] = "Region too small: fd %d holds 8192 bytes, needs ";
  // Size and dimensions are checked separately: doubling the rows leaves size truthful but needs
  // 4096 + 8192 bytes of the 8192 there. The huge height needs 64-bit arithmetic: 0x7FFFFFFF * 32
  // * 4 + 4096 cut to 32 bits is 3968, which would seem to fit.
  const Lie lies[] = {
      {"one page more", [](ZelClientBuffer& c) { c.size += kPage; }, -EINVAL, kTooSmall},
      {"twice the size", [](ZelClientBuffer& c) { c.size *= 2; }, -EINVAL, kTooSmall},
      {"twice the rows", [](ZelClientBuffer& c) { c.height *= 2; }, -EINVAL, kTooSmall},
      {"twice the width", [](ZelClientBuffer& c) { c.width *= 2; }, -EINVAL, kTooSmall},
      {"more bytes per pixel", [](ZelClientBuffer& c) { c.bpp = 8; }, -EINVAL, kTooSmall},
      {"rows beyond 4 GiB", [](ZelClientBuffer& c) { c.height = 0x7FFFFFFF; }, -EINVAL, kTooSmall},
      {"a closed descriptor", [](ZelClientBuffer& c) { close(c.fd); }, -EBADF,
       "Failed to mmap: err 9 fd %d\n"},
      {"a socket",
       [](ZelClientBuffer& c) {
         int pair[2];
         // A failed assertion here leaves only the lambda, not the test; the checks after it would
         // still run.
         ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
         close(pair[1]);
         close(c.fd);
         // The copy takes over this end of the pair, so drop_copy closes it.
         c.fd = pair[0];
       },
       -ENODEV, "Failed to mmap: err 19 fd %d\n"},
  };
  ZelClientBuffer* b = allocate(32, 32, 1, 0x33);  // 4 KiB of pixels: 2 pages
  for (const Lie& lie : lies) {
    SCOPED_TRACE(lie.what);
    // The checks below expect a single error line and no register call, so what earlier lies
    // recorded has to go first.
    recording::reset();
    ZelClientBuffer* copy = received_copy(b);
    lie.tell(*copy);
    const int mappings = region_mappings();
    EXPECT_EQ(register_buffer(copy), lie.status);
    EXPECT_EQ(copy->base, nullptr);
    EXPECT_EQ(copy->pid, 0);
    EXPECT_EQ(region_mappings(), mappings);
    EXPECT_TRUE(transport().calls_named("ctlRegisterBuffer").empty());
    ASSERT_EQ(texts_at(1).size(), 1u);
    const std::string line = thread_line("ZelGrallocRegisterBuffer: ") + format(lie.line, copy->fd);
    EXPECT_EQ(texts_at(1)[0].rfind(line, 0), 0u) << texts_at(1)[0];
    void* vaddr = &vaddr;
    EXPECT_EQ(lock(copy, 0, 0, 1, 1, &vaddr), -EINVAL);
    EXPECT_EQ(vaddr, nullptr);
    drop_copy(copy);
  }
  // The truth, and a buffer without CPU usage whose rows are not in its region.
  ZelClientBuffer* truthful = received_copy(b);
  EXPECT_EQ(register_buffer(truthful), 0);
  EXPECT_EQ(unregister_buffer(truthful), 0);
  drop_copy(truthful);
  // Its dimensions would need 16384 bytes of pixels while the region is a single page. Register
  // must accept it, so the rows may be measured only for buffers that have CPU pixels.
  ZelClientBuffer* no_cpu = allocate(64, 64, 1, 0x100);
  ZelClientBuffer* copy = received_copy(no_cpu);
  EXPECT_EQ(register_buffer(copy), 0);
  EXPECT_EQ(unregister_buffer(copy), 0);
  drop_copy(copy);
  release(no_cpu);
  release(b);
}

// A region's descriptor must not reach the programs a process runs, whoever
// made it: the platform's libcutils, built for Linux, does not mark it, and a
// descriptor passed from elsewhere arrives as its sender left it.
TEST_F(AccessTest, RegionDescriptorsDoNotReachExecutedPrograms) {
  ZelClientBuffer* b = allocate(8, 8, 1, 0x33);
  ZelClientBuffer* copy = received_copy(b);
  // dup clears close-on-exec, so the copy starts out inheritable. Checking that first proves the
  // probe can detect such a descriptor, and that the later change comes from register.
  ASSERT_TRUE(reaches_executed_program(copy->fd)) << "a plain duplicate is inherited";
  EXPECT_FALSE(reaches_executed_program(b->fd)) << "the region alloc made";
  ASSERT_EQ(register_buffer(copy), 0);
  EXPECT_FALSE(reaches_executed_program(copy->fd)) << "the region register received";
  ASSERT_EQ(unregister_buffer(copy), 0);
  drop_copy(copy);
  release(b);
}

// Only negative descriptors mean that there is none. A test for a positive number would take 0 for
// a missing region and leave base null.
TEST_F(AccessTest, DescriptorZeroIsMappedLikeAnyOther) {
  ZelClientBuffer* b = allocate(8, 8, 1, 0x33);
  // Standard input is put back at the end; that also closes the duplicate of the region's
  // descriptor held at 0.
  const int saved_stdin = dup(0);
  ASSERT_EQ(dup2(b->fd, 0), 0);
  ZelClientBuffer copy = *b;
  copy.fd = 0;
  copy.pid = 0;
  ASSERT_EQ(register_buffer(&copy), 0);
  EXPECT_NE(copy.base, nullptr);
  EXPECT_NE(copy.base, b->base);
  ASSERT_EQ(unregister_buffer(&copy), 0);
  dup2(saved_stdin, 0);
  close(saved_stdin);
  release(b);
}

TEST_F(AccessTest, TracesOfLockAndUnlockAndNoneWhenOff) {
  ZelClientBuffer* b = allocate(8, 8, 1, 0x33);
  set_tracing(true);
  void* vaddr = nullptr;
  ASSERT_EQ(lock(b, 1, 2, 3, 4, &vaddr, 0x3), 0);
  // Lock logs this text twice, on entry and again with the resulting address, so the four calls
  // below make five lines in all.
  const std::string call = format(
      "ZelGrallocLock: (module %p, buffer %p, usage 0x00000003, l 1, t 2, w 3, h 4, vaddrp %p)",
      static_cast<const void*>(module()), static_cast<void*>(b), static_cast<void*>(&vaddr));
  ASSERT_EQ(unlock(b), 0);
  ASSERT_EQ(register_buffer(b), 0);
  ASSERT_EQ(unregister_buffer(b), 0);
  EXPECT_EQ(texts_at(3),
            (std::vector<std::string>{
                thread_line("%s\n", call.c_str()),
                thread_line("%s: vaddr %p\n", call.c_str(), vaddr),
                thread_line("ZelGrallocUnlock: (module %p, buffer %p)\n",
                            static_cast<const void*>(module()), static_cast<void*>(b)),
                thread_line("ZelGrallocRegisterBuffer: (module %p, buffer %p); createdBuf %p\n",
                            static_cast<const void*>(module()), static_cast<void*>(b),
                            static_cast<void*>(b)),
                thread_line("ZelGrallocUnregisterBuffer: (module %p, buffer %p)\n",
                            static_cast<const void*>(module()), static_cast<void*>(b))}));
  EXPECT_EQ(transport().lines.size(), 5u);

  set_tracing(false);
  // Nine columns in a buffer of eight. Refusals are logged whether tracing is on or off, while the
  // entry line is not.
  ASSERT_EQ(lock(b, 0, 0, 9, 8, &vaddr), -EINVAL);
  EXPECT_EQ(transport().lines.size(), 1u) << "only the refusal";
  release(b);
}

}  // namespace
