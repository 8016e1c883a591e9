// Buffer handles, the size rule, allocation and release.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "buffer_map.h"
#include "injection.h"
#include "module_fixture.h"
#include "process_resources.h"

namespace {

using testing_support::address_is_mapped;
using testing_support::descriptor_is_open;
using testing_support::open_descriptor_count;

// Bytes of pixels start one page into a region, after a header page, so the tests count sizes in
// pages and use this offset to reach the first pixel byte.
constexpr std::uint32_t kPage = 4096;

// Tests that expect a refusal call alloc() directly, to see the status and both out-parameters.
// Tests that just need a buffer use the fixture's allocate() and release(). Failure cases compare
// a Footprint taken before the call with one taken after it, so a leaked descriptor, mapping,
// memory block or registry entry shows up as a difference.
class AllocTest : public ModuleTest {
 protected:
  // Passes the raw status and out-pointers through with no check of its own, so null pointers and
  // sentinel values reach the module unchanged.
  int alloc(int w, int h, int format, int usage, buffer_handle_t* handle, int* stride) {
    return allocator()->alloc(allocator(), w, h, format, usage, handle, stride);
  }

  // What a buffer holds in this process, to compare before and after.
  struct Footprint {
    // These are totals rather than counts for one buffer. The blocks include the fixture's own
    // allocator device, so a Footprint means something only next to another one from the same
    // test.
    int descriptors, mappings, blocks;
    std::size_t registry;
    bool operator==(const Footprint& o) const {
      return descriptors == o.descriptors && mappings == o.mappings && blocks == o.blocks &&
             registry == o.registry;
    }
  };
  // Reads live state at the moment of the call. Take the first one before the request under test,
  // and the second only once its temporary descriptors are closed again.
  Footprint footprint() {
    return {open_descriptor_count(), region_mappings(),
            static_cast<int>(transport().live_blocks.size()), gZelBufferMap.size()};
  }
};

TEST_F(AllocTest, HandleOfTheRgb565ExampleFieldByField) {
  const std::size_t registry_before = gZelBufferMap.size();
  int stride = 0;
  ZelClientBuffer* b = allocate(64, 64, 4, 0x33, &stride);
  ASSERT_NE(b, nullptr);
  ASSERT_GT(b->fd, 0);
  EXPECT_EQ(b->version, 12);
  EXPECT_EQ(b->numFds, 1);
  EXPECT_EQ(b->numInts, 18);
  EXPECT_EQ(b->magic, 0x17291729u);
  EXPECT_EQ(b->size, 3 * kPage);
  EXPECT_EQ(b->pid, 0);
  EXPECT_NE(b->base, nullptr);
  EXPECT_EQ(b->createdBuf, b);
  EXPECT_EQ(b->usage, 0x33);
  EXPECT_EQ(b->bpp, 2);
  EXPECT_EQ(b->glFormat, 0x1907u);
  EXPECT_EQ(b->glType, 0x8363u);
  EXPECT_EQ(b->width, 64);
  EXPECT_EQ(b->height, 64);
  EXPECT_EQ(b->rowBytes, 128);
  EXPECT_NE(b->hostId, 0u);
  // The OR is zero only if all four fields are zero, so a new buffer has no pending rectangle.
  EXPECT_EQ(b->lockLeft | b->lockTop | b->lockWidth | b->lockHeight, 0);
  EXPECT_EQ(stride, 64);
  EXPECT_STREQ(injection::last_region_name(), "gralloc-buffer");
  EXPECT_EQ(region_mappings(), 1);

  // The loop covers size bytes from base, so the header page is checked along with the pixels:
  // 12288 bytes here.
  const auto* bytes = static_cast<const std::uint8_t*>(b->base);
  std::size_t nonzero = 0;
  for (std::uint32_t i = 0; i < b->size; ++i) nonzero += bytes[i] != 0;
  EXPECT_EQ(nonzero, 0u) << "the whole region is cleared";

  const auto created = transport().calls_named("ctlCreateBuffer");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].args, (std::vector<std::int64_t>{64, 64, 0x1907, 0x8363}));
  EXPECT_EQ(created[0].id, b->hostId);
  EXPECT_EQ(gZelBufferMap.size(), registry_before + 1);
  EXPECT_TRUE(gZelBufferMap.count(reinterpret_cast<std::uintptr_t>(b)) == 1);
  // One block holds the whole record: three leading ints of 4 bytes make 12, one descriptor and 18
  // ints make 76, and 12 + 76 = 88.
  EXPECT_EQ(transport().malloc_sizes, std::vector<std::uint32_t>{88});

  // Copied out first because the record is gone after release(), while the destroy call still has
  // to be matched against its host id.
  const std::uint64_t id = b->hostId;
  release(b);
  EXPECT_EQ(gZelBufferMap.size(), registry_before);
  const auto destroyed = transport().calls_named("ctlDestroyBuffer");
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0].id, id);
  EXPECT_EQ(region_mappings(), 0);
  EXPECT_EQ(transport().live_blocks.size(), 1u) << "only the fixture's allocator device";
}

// The region is one header page plus the pixels, rounded up to whole pages. For 100x100 in format
// 1 that is 400 * 100 + 4096 = 44096 bytes, which takes 11 pages. With usage 0x100 or 0x1000 alone
// no room is made for pixels and one page remains, yet rowBytes is still computed. Usage 0x1033
// brings the pixels back: 800000 + 4096 bytes take 197 pages. The pair 32x32 and 33x32 sits on
// either side of a page boundary, at 8192 and 8320 bytes.
TEST_F(AllocTest, SizeRule) {
  struct Case {
    int w, h, format, usage;
    int rowBytes;
    std::uint32_t pages;
  } cases[] = {
      {100, 100, 1, 0x33, 400, 11},  {100, 100, 1, 0x100, 400, 1}, {64, 64, 4, 0x33, 128, 3},
      {64, 64, 3, 0x33, 192, 4},     {32, 32, 1, 0x3, 128, 2},     {33, 32, 1, 0x3, 132, 3},
      {1, 1, 1, 0x3, 4, 2},          {0, 0, 1, 0x33, 0, 1},        {500, 400, 1, 0x1000, 2000, 1},
      {500, 400, 1, 0x1033, 2000, 197}, {7, 0, 2, 0x30, 28, 1},    {1, 1, 5, 0x80, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format("%dx%d format %d usage 0x%x", c.w, c.h, c.format, c.usage));
    // Starts at -1 so that the 0x0 row, whose stride is 0, proves that the value was written.
    int stride = -1;
    ZelClientBuffer* b = allocate(c.w, c.h, c.format, c.usage, &stride);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->rowBytes, c.rowBytes);
    EXPECT_EQ(b->size, c.pages * kPage);
    // Stride counts pixels and equals the width, because rows are not padded: 33 pixels of 4 bytes
    // give a rowBytes of 132.
    EXPECT_EQ(stride, c.w);
    release(b);
  }
}

TEST_F(AllocTest, FormatsOneTwoAndFiveAreAlike) {
  // Kept allocated through the loop as the reference. Its own bpp is checked against 4 afterwards,
  // so the comparisons cannot agree on a wrong value.
  ZelClientBuffer* rgba = allocate(30, 20, 1, 0x33);
  for (int format : {2, 5}) {
    ZelClientBuffer* other = allocate(30, 20, format, 0x33);
    EXPECT_EQ(other->bpp, rgba->bpp);
    EXPECT_EQ(other->glFormat, 0x1908u);
    EXPECT_EQ(other->glType, 0x1401u);
    EXPECT_EQ(other->rowBytes, rgba->rowBytes);
    EXPECT_EQ(other->size, rgba->size);
    release(other);
  }
  EXPECT_EQ(rgba->bpp, 4);
  ZelClientBuffer* rgb = allocate(30, 20, 3, 0x33);
  EXPECT_EQ(rgb->bpp, 3);
  EXPECT_EQ(rgb->glFormat, 0x1907u);
  EXPECT_EQ(rgb->glType, 0x1401u);
  release(rgb);
  release(rgba);
}

// The three oversized rows each pass a different limit. 0x20000000 * 4 is 2^31, one more than a
// signed 32-bit rowBytes can hold. 65536 * 65536 * 4 is 2^34, whose low 32 bits are 0, so a 32-bit
// product would look like an empty image. In the last row rowBytes still fits, at 0x7FFFF800, and
// two rows make 0xFFFFF000, but adding the header page gives exactly 2^32.
TEST_F(AllocTest, RefusedRequestsLeaveNothingAndTheOutParametersAlone) {
  struct Case {
    int w, h, format, usage;
    const char* line;
  } cases[] = {
      {16, 16, 0, 0x33, "ZelGrallocAlloc: bad parameter format (0)\n"},
      {16, 16, 6, 0x33, "ZelGrallocAlloc: bad parameter format (6)\n"},
      {16, 16, -1, 0x33, "ZelGrallocAlloc: bad parameter format (-1)\n"},
      {-1, 16, 1, 0x33, "ZelGrallocAlloc: bad parameter size (w -1, h 16, format 1)\n"},
      {16, -5, 1, 0x100, "ZelGrallocAlloc: bad parameter size (w 16, h -5, format 1)\n"},
      // a row of 2^31 bytes does not fit its field
      {0x20000000, 1, 1, 0x100, "ZelGrallocAlloc: bad parameter size (w 536870912, h 1, format 1)\n"},
      // 65536 * 65536 * 4 bytes wraps to 0 in 32 bits
      {65536, 65536, 1, 0x3, "ZelGrallocAlloc: bad parameter size (w 65536, h 65536, format 1)\n"},
      // 4 GiB - 4096 bytes of pixels: with the header page the region reaches 4 GiB
      {0x3FFFFC00, 2, 4, 0x3, "ZelGrallocAlloc: bad parameter size (w 1073740800, h 2, format 4)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The counts below are exact for each row, so no line or call recorded by an earlier row may
    // still be there when alloc runs.
    set_tracing(true);
    const Footprint before = footprint();
    // A non-null sentinel, never dereferenced. It exposes an alloc that clears the handle on
    // failure, which a null start value would hide.
    auto* caller_handle = reinterpret_cast<buffer_handle_t>(0x5150);
    buffer_handle_t handle = caller_handle;
    int stride = 77;
    EXPECT_EQ(alloc(c.w, c.h, c.format, c.usage, &handle, &stride), -EINVAL);
    EXPECT_EQ(handle, caller_handle);
    EXPECT_EQ(stride, 77);
    EXPECT_EQ(footprint(), before);
    // The request is refused before any call goes to the host.
    EXPECT_TRUE(transport().calls.empty());
    const std::string call = format(
        "ZelGrallocAlloc: (grdev %p, w %d, h %d, format 0x%08x, usage 0x%08x, bufferp %p, stridep %p)",
        static_cast<void*>(allocator()), c.w, c.h, static_cast<unsigned>(c.format),
        static_cast<unsigned>(c.usage), static_cast<void*>(&handle), static_cast<void*>(&stride));
    EXPECT_EQ(transport().lines.size(), 3u);
    // The closing trace prints the handle found behind bufferp on return, so after a refusal it
    // shows the caller's own 0x5150.
    EXPECT_EQ(texts_at(3), (std::vector<std::string>{
                               thread_line("%s\n", call.c_str()),
                               thread_line("%s: buffer %p\n", call.c_str(), static_cast<const void*>(caller_handle))}));
    EXPECT_EQ(texts_at(1), std::vector<std::string>{c.line});
    // Stops the test before lines[1] is indexed if the count is wrong.
    ASSERT_EQ(transport().lines.size(), 3u);
    EXPECT_EQ(transport().lines[1].level, 1) << "the failure comes between the two traces";
  }
}

TEST_F(AllocTest, NullOutPointersAreRefused) {
  buffer_handle_t handle = nullptr;
  int stride = 0;
  const Footprint before = footprint();
  EXPECT_EQ(alloc(8, 8, 1, 0x33, nullptr, &stride), -EINVAL);
  EXPECT_EQ(alloc(8, 8, 1, 0x33, &handle, nullptr), -EINVAL);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(footprint(), before);
  // No record was even requested, so the pointers are checked ahead of the first allocation.
  EXPECT_TRUE(transport().malloc_sizes.empty());
  EXPECT_EQ(allocator()->free(allocator(), nullptr), -EINVAL);
  EXPECT_TRUE(transport().calls.empty());
}

// The rows follow the order in which alloc takes things: record, region, mapping, host buffer.
// Each later row therefore has more to give back. A failed system call returns its errno negated,
// with -ENOMEM when errno is 0, so that a failure can never be returned as 0. A refused host
// buffer gives -1.
TEST_F(AllocTest, FailuresReportTheirStatusLineAndReleaseWhatWasTaken) {
  struct Case {
    const char* what;
    void (*arm)();
    int w, h;
    int status;
    const char* line;
    const char* unavailable = nullptr;  // why this build cannot run the row
  } cases[] = {
      {"record", [] { transport().mallocs_before_failure = 0; }, 16, 16, -ENOMEM, nullptr},
      {"region", [] { injection::fail_next_region(EMFILE); }, 16, 16, -EMFILE,
       "ZelGrallocAlloc: Failed to create ashmem region: err 24\n"},
      {"region, errno 0", [] { injection::fail_next_region(0); }, 16, 16, -ENOMEM,
       "ZelGrallocAlloc: Failed to create ashmem region: err 0\n"},
      {"region smaller than asked", [] { injection::shrink_next_region(kPage); }, 16, 16, -ENOMEM,
       "ZelGrallocAlloc: ashmem region too small: err 0, holds 4096 bytes, needs 8192\n"},
      {"mapping, errno 0", [] { injection::fail_next_mapping(2 * kPage, 0); }, 16, 16, -ENOMEM,
       "ZelGrallocAlloc: Failed to mmap: err 0\n"},
      {"mapping, 3 GiB in 32 bits", [] {}, 16384, 49152, -ENOMEM,
       "ZelGrallocAlloc: Failed to mmap: err 12\n", kRegionWeakness.nothing_over_2_gib},
      {"host buffer", [] { transport().fail_create = true; }, 16, 16, -1,
       "ZelGrallocAlloc: ctlCreateBuffer() failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.unavailable != nullptr) {
      std::printf("skipped row \"%s\": %s\n", c.what, c.unavailable);
      continue;
    }
    set_tracing(false);
    const Footprint before = footprint();
    // Armed after the footprint is taken, so that the measuring is over before the failure is in
    // force.
    c.arm();
    buffer_handle_t handle = nullptr;
    int stride = -3;
    EXPECT_EQ(alloc(c.w, c.h, 1, 0x33, &handle, &stride), c.status);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(stride, -3);
    EXPECT_EQ(footprint(), before);
    // Holds for the host buffer row too: when creation fails there is no host buffer to destroy.
    EXPECT_TRUE(transport().calls_named("ctlDestroyBuffer").empty());
    std::vector<std::string> lines = texts_at(1);
    ASSERT_EQ(lines.size(), 1u);
    if (c.line != nullptr) {
      EXPECT_EQ(lines[0], c.line);
    }
  }
  // The out-of-memory line names every argument.
  set_tracing(false);
  // Fails the very first tq_malloc, the one for the record.
  transport().mallocs_before_failure = 0;
  buffer_handle_t handle = nullptr;
  int stride = 0;
  alloc(16, 16, 1, 0x33, &handle, &stride);
  EXPECT_EQ(texts_at(1), std::vector<std::string>{format(
                             "ZelGrallocAlloc: (grdev %p, w 16, h 16, format 0x00000001, usage "
                             "0x00000033, bufferp %p, stridep %p): memory allocation failed\n",
                             static_cast<void*>(allocator()), static_cast<void*>(&handle),
                             static_cast<void*>(&stride))});
}

// Each point inside alloc and register where the module's C++ takes memory,
// failed in turn: the caller gets -12, never an exception, and nothing that
// the call made is left behind, the host buffer included.
TEST_F(AllocTest, OutOfMemoryInsideAllocAndRegisterIsReportedAndUndone) {
  // Counts the rounds that really failed, so that the check after the loop can tell a thorough run
  // from one where nothing was injected.
  int failure_points = 0;
  // Has no upper bound: each round fails one allocation later than the last, and the first round
  // in which no failure strikes ends the loop. If alloc takes memory at two points, rounds 0 and 1
  // fail and round 2 succeeds.
  for (int point = 0;; ++point) {
    SCOPED_TRACE(point);
    set_tracing(false);
    const Footprint before = footprint();
    buffer_handle_t handle = nullptr;
    int stride = -3;
    injection::fail_module_allocation(point);
    const int status = alloc(16, 16, 1, 0x33, &handle, &stride);
    // Disarmed straight after the call, before the checks below build strings and vectors of their
    // own. Whether the failure struck is asked afterwards, so that answer has to outlast the
    // disarming.
    injection::fail_module_allocation(-1);
    if (!injection::module_allocation_failed()) {
      ASSERT_EQ(status, 0);
      release(zel_buffer(handle));
      break;
    }
    ++failure_points;
    EXPECT_EQ(status, -ENOMEM);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(stride, -3);
    EXPECT_EQ(footprint(), before);
    // Compares the two counts instead of fixing a number, since a point before the host buffer
    // gives 0 and 0, and one after it gives 1 and 1.
    EXPECT_EQ(transport().calls_named("ctlDestroyBuffer").size(),
              transport().calls_named("ctlCreateBuffer").size());
    EXPECT_EQ(texts_at(1), std::vector<std::string>{format(
                               "ZelGrallocAlloc: (grdev %p, w 16, h 16, format 0x00000001, usage "
                               "0x00000033, bufferp %p, stridep %p): memory allocation failed\n",
                               static_cast<void*>(allocator()), static_cast<void*>(&handle),
                               static_cast<void*>(&stride))});
  }
  EXPECT_GE(failure_points, 1) << "the registry's insertion takes memory";
  // Running out again and again is reported each time, never an abort.
  for (int round = 0; round < 3; ++round) {
    buffer_handle_t handle = nullptr;
    int stride = 0;
    injection::fail_module_allocation(0);
    EXPECT_EQ(alloc(16, 16, 1, 0x33, &handle, &stride), -ENOMEM) << round;
    injection::fail_module_allocation(-1);
  }

  ZelClientBuffer* b = allocate(16, 16, 1, 0x33);
  // Registration gets the same treatment. Each round uses a fresh copy of the record with a
  // duplicated descriptor of its own, so no round inherits state from a failed one.
  for (int point = 0;; ++point) {
    ZelClientBuffer copy = *b;
    copy.fd = dup(b->fd);
    injection::fail_module_allocation(point);
    const int status = module()->registerBuffer(module(), reinterpret_cast<buffer_handle_t>(&copy));
    injection::fail_module_allocation(-1);
    const bool failed = injection::module_allocation_failed();
    EXPECT_EQ(status, failed ? -ENOMEM : 0);
    // Runs after failed registrations as well as successful ones, so its status is not compared.
    // It comes before close() and before the copy goes out of scope.
    module()->unregisterBuffer(module(), reinterpret_cast<buffer_handle_t>(&copy));
    close(copy.fd);
    if (!failed) break;
  }
  release(b);
}

// Here the error comes from the system itself. With a soft limit of 0 no new descriptor can be
// opened, while those already open keep working.
TEST_F(AllocTest, RealRegionFailureWhenNoDescriptorIsLeft) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // Only the soft limit is lowered. The hard limit stays, which lets the process raise the soft
  // one again without privileges.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  buffer_handle_t handle = nullptr;
  int stride = 0;
  const int status = alloc(16, 16, 1, 0x33, &handle, &stride);
  // Restored before any check, so that a failing expectation cannot leave the rest of the run
  // without descriptors.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(status, -EMFILE);
  EXPECT_EQ(texts_at(1),
            std::vector<std::string>{"ZelGrallocAlloc: Failed to create ashmem region: err 24\n"});
  EXPECT_EQ(transport().live_blocks.size(), 1u) << "only the fixture's allocator device";
}

// A null device makes free return 0 and do nothing but trace, so the buffer has to be released
// again with the real device.
TEST_F(AllocTest, FreeWithoutDeviceLeavesTheBufferUsable) {
  ZelClientBuffer* b = allocate(16, 16, 1, 0x33);
  set_tracing(true);
  EXPECT_EQ(allocator()->free(nullptr, reinterpret_cast<buffer_handle_t>(b)), 0);
  EXPECT_TRUE(descriptor_is_open(b->fd));
  EXPECT_TRUE(gZelBufferMap.count(reinterpret_cast<std::uintptr_t>(b)) == 1);
  static_cast<std::uint8_t*>(b->base)[kPage] = 9;  // still mapped
  EXPECT_TRUE(transport().calls.empty());
  // "(nil)" is how glibc prints a null pointer for %p.
  EXPECT_EQ(texts_at(3), std::vector<std::string>{thread_line(
                             "ZelGrallocFree: (grdev (nil), buffer %p)\n", static_cast<void*>(b))});
  release(b);
}

TEST_F(AllocTest, FreeOfAnUnregisteredHandleStillReleasesEverything) {
  const Footprint before = footprint();
  ZelClientBuffer* b = allocate(16, 16, 1, 0x33);
  const std::uint64_t id = b->hostId;
  // Removes the entry behind the module's back, so free cannot find the record. It must log that
  // and still carry on with the descriptor, mapping, block and host buffer.
  ASSERT_EQ(gZelBufferMap.erase(reinterpret_cast<std::uintptr_t>(b)), 1u);
  release(b);
  EXPECT_EQ(texts_at(1), std::vector<std::string>{format(
                             "ZelGrallocFree: Failed to find buffer %p in buffermap\n",
                             static_cast<void*>(b))});
  const auto destroyed = transport().calls_named("ctlDestroyBuffer");
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0].id, id);
  EXPECT_EQ(footprint(), before);
}

TEST_F(AllocTest, RegionThatLandsOnDescriptorZeroIsMovedAboveIt) {
  // Free descriptor 0, so the region takes it.
  const int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  // POSIX hands out the lowest free descriptor, so the next one opened in this process is 0.
  close(0);
  ZelClientBuffer* b = allocate(8, 8, 1, 0x33);
  EXPECT_GT(b->fd, 0);
  EXPECT_EQ(b->numFds, 1) << "carried as a descriptor";
  EXPECT_EQ(b->numInts, 18);
  // The region was moved, not duplicated: descriptor 0 must be free again, or it would leak.
  EXPECT_FALSE(descriptor_is_open(0));
  const int fd = b->fd;
  release(b);
  EXPECT_FALSE(descriptor_is_open(fd));
  dup2(saved_stdin, 0);
  close(saved_stdin);
}

// A record this process did not allocate (a copy made for another process)
// has no tq_malloc block to give back, and its `base` names the sender's
// mapping, which here may be anything at all.
TEST_F(AllocTest, FreeOfAForeignRecordLeavesWhatIsNotItsOwn) {
  ZelClientBuffer* b = allocate(8, 8, 1, 0x33);
  // Plays the sender's address: a valid mapping in this process that has nothing to do with the
  // buffer. The marker byte written below shows whether it was unmapped or cleared.
  void* unrelated = mmap(nullptr, b->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unrelated, MAP_FAILED);
  static_cast<std::uint8_t*>(unrelated)[kPage] = 0x77;
  // As received, base still holds the sender's address and must not be unmapped. Once registered,
  // base holds a mapping made here, which free must remove.
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered here" : "as received");
    recording::reset();
    // Comes from new, so a tq_free on it would be counted as a foreign free. The test still owns
    // the record after free() and deletes it itself.
    auto* copy = new ZelClientBuffer(*b);
    copy->fd = dup(b->fd);
    copy->pid = 4242;
    copy->base = unrelated;  // where the sender had its mapping
    void* mapping = nullptr;
    if (registered) {
      ASSERT_EQ(module()->registerBuffer(module(), reinterpret_cast<buffer_handle_t>(copy)), 0);
      // Saved before free, to look up the address afterwards.
      mapping = copy->base;
    }
    const int fd = copy->fd;
    EXPECT_EQ(allocator()->free(allocator(), reinterpret_cast<buffer_handle_t>(copy)), 0);
    EXPECT_EQ(transport().foreign_frees, 0) << "only tq_malloc's blocks go back to tq_free";
    EXPECT_TRUE(address_is_mapped(unrelated));
    EXPECT_EQ(static_cast<std::uint8_t*>(unrelated)[kPage], 0x77);
    if (registered) {
      EXPECT_FALSE(address_is_mapped(mapping)) << "register's mapping goes";
    }
    // The rest of free as for any record: descriptor, registry, host buffer.
    EXPECT_FALSE(descriptor_is_open(fd));
    // Expected in both rounds, so registering a copy does not enter it where free looks for the
    // record.
    EXPECT_EQ(texts_at(1), std::vector<std::string>{format(
                               "ZelGrallocFree: Failed to find buffer %p in buffermap\n",
                               static_cast<void*>(copy))});
    ASSERT_EQ(transport().calls_named("ctlDestroyBuffer").size(), 1u);
    EXPECT_EQ(transport().calls_named("ctlDestroyBuffer")[0].id, b->hostId);
    delete copy;
  }
  munmap(unrelated, b->size);
  static_cast<std::uint8_t*>(b->base)[kPage] = 1;  // the allocation itself is untouched
  release(b);
}

TEST_F(AllocTest, SuccessfulAllocAndFreeLogNothingWithTracingOff) {
  set_tracing(false);
  release(allocate(10, 10, 1, 0x33));
  EXPECT_TRUE(transport().lines.empty());
}

TEST_F(AllocTest, TracesOfASuccessfulAlloc) {
  set_tracing(true);
  buffer_handle_t handle = nullptr;
  int stride = 0;
  ASSERT_EQ(alloc(2, 3, 4, 0x1000, &handle, &stride), 0);
  const std::string call = format(
      "ZelGrallocAlloc: (grdev %p, w 2, h 3, format 0x00000004, usage 0x00001000, bufferp %p, "
      "stridep %p)",
      static_cast<void*>(allocator()), static_cast<void*>(&handle), static_cast<void*>(&stride));
  // The first trace is written on entry, when no handle exists yet. The second repeats the same
  // text with the new handle added.
  EXPECT_EQ(texts_at(3), (std::vector<std::string>{
                             thread_line("%s\n", call.c_str()),
                             thread_line("%s: buffer %p\n", call.c_str(),
                                         static_cast<const void*>(handle))}));
  EXPECT_EQ(transport().lines.size(), 2u);
  release(zel_buffer(handle));
}

}  // namespace
