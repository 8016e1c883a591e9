// Long runs and a full address space: nothing may be left over.
#include <sys/mman.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "buffer_map.h"
#include "module_fixture.h"
#include "process_resources.h"

namespace {

using testing_support::open_descriptor_count;

// Each test takes a footprint, runs whole buffer lives and requires the same footprint afterwards,
// so a leak shows up even when every single call returned success.
class StressTest : public ModuleTest {
 protected:
  struct Footprint {
    int descriptors, mappings;
    std::size_t blocks, registry;
    bool operator==(const Footprint& o) const {
      return descriptors == o.descriptors && mappings == o.mappings && blocks == o.blocks &&
             registry == o.registry;
    }
  };
  static Footprint footprint() {
    // Threads inside the transport change live_blocks, so the size is read under the transport's
    // own mutex.
    std::lock_guard lock(recording::transport_mutex());
    return {open_descriptor_count(), region_mappings(), transport().live_blocks.size(),
            gZelBufferMap.size()};
  }
  buffer_handle_t h(const ZelClientBuffer* b) { return reinterpret_cast<buffer_handle_t>(b); }

  // One buffer's whole life, with a copy registered beside the original.
  void cycle(int thread, int i) {
    // Sizes and formats vary by thread and turn: thread 15 at i = 13 asks for 23 by 10 in format
    // 4. The smallest buffer is 8 by 4, so the first lock's area, at most 4 by 2, fits every one.
    ZelClientBuffer* b = allocate(8 + thread, 4 + i % 7, 1 + i % 5, 0x33);
    ASSERT_NE(b, nullptr);
    void* vaddr = nullptr;
    ASSERT_EQ(module()->lock(module(), h(b), 0x33, 0, 0, 2 + i % 3, 2, &vaddr), 0);
    ASSERT_EQ(module()->unlock(module(), h(b)), 0);

    ZelClientBuffer copy = *b;
    // The copy needs a descriptor of its own: closing it at the end must leave the original's open
    // for release.
    copy.fd = dup(b->fd);
    copy.pid = 0;
    copy.createdBuf = nullptr;
    ASSERT_EQ(module()->registerBuffer(module(), h(&copy)), 0);
    ASSERT_EQ(module()->lock(module(), h(&copy), 0x33, 0, 0, b->width, b->height, &vaddr), 0);
    ASSERT_EQ(module()->unlock(module(), h(&copy)), 0);
    ASSERT_EQ(module()->unregisterBuffer(module(), h(&copy)), 0);
    close(copy.fd);
    release(b);
  }
};

TEST_F(StressTest, SixteenThreadsOfTenThousandCyclesLeaveNothing) {
  transport().keep_calls = false;
  // Both footprints are taken while no worker runs, before the first starts and after the last is
  // joined; one taken in between would count buffers still in use.
  const Footprint before = footprint();
  constexpr int kThreads = 16, kCycles = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      // A failed ASSERT only returns from cycle, so the loop must ask for itself. The failure
      // belongs to the whole test, and one thread's failure stops the others too.
      for (int i = 0; i < kCycles && !HasFatalFailure(); ++i) cycle(t, i);
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(footprint(), before);
  const std::size_t total = std::size_t(kThreads) * kCycles;
  EXPECT_EQ(transport().call_counts["ctlCreateBuffer"], total);
  EXPECT_EQ(transport().call_counts["ctlDestroyBuffer"], total);
  EXPECT_EQ(transport().call_counts["ctlRegisterBuffer"], total);
  EXPECT_EQ(transport().call_counts["ctlUnregisterBuffer"], total);
  // Two per cycle, one for each lock and unlock pair: the original's and the copy's, 320,000 in
  // all.
  EXPECT_EQ(transport().call_counts["ctlUpdateBuffer"], 2 * total);
}

// Not under AddressSanitizer: its own allocator needs the address space this
// test takes.
#if !defined(__SANITIZE_ADDRESS__)
TEST_F(StressTest, RunningOutOfAddressSpaceFailsCleanlyAndRecovers) {
  // Reserve the address space down to a few hundred MiB, without memory behind it.
  std::vector<std::pair<void*, std::size_t>> reserved;
  // The chunk size halves only when mmap refuses it, from 256 MiB down to 1 MiB, so big holes are
  // filled first and the smaller ones after them.
  for (std::size_t chunk = std::size_t(256) << 20; chunk >= (std::size_t(1) << 20);) {
    void* p = mmap(nullptr, chunk, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      chunk /= 2;
      continue;
    }
    reserved.emplace_back(p, chunk);
    if (reserved.size() > 4096) break;
  }
  // Give back 96 MiB, so that a few buffers fit and then the next one does not.
  std::size_t returned = 0;
  // The chunks mapped last go back first. Whole chunks are returned, so the total can pass 96 MiB:
  // two of 64 MiB give 128.
  while (returned < (std::size_t(96) << 20) && !reserved.empty()) {
    munmap(reserved.back().first, reserved.back().second);
    returned += reserved.back().second;
    reserved.pop_back();
  }

  const Footprint before = footprint();
  std::vector<ZelClientBuffer*> buffers;
  int status = 0;
  for (int i = 0; i < 64 && status == 0; ++i) {
    buffer_handle_t handle = nullptr;
    int stride = 0;
    // Called directly because allocate() is for allocations that must succeed, and here the first
    // failure ends the loop. All 64 buffers would need 1 GiB.
    status = allocator()->alloc(allocator(), 1024, 4096, 1, 0x33, &handle, &stride);  // 16 MiB
    if (status == 0) buffers.push_back(zel_buffer(handle));
  }
  EXPECT_EQ(status, -ENOMEM);
  EXPECT_GE(buffers.size(), 1u);
  EXPECT_EQ(texts_at(1).back(), "ZelGrallocAlloc: Failed to mmap: err 12\n");
  for (ZelClientBuffer* b : buffers) release(b);
  // Only the successful buffers were released above, so this also requires the failed allocation
  // to have undone whatever it had set up.
  EXPECT_EQ(footprint(), before);

  for (auto [p, size] : reserved) munmap(p, size);
  release(allocate(1024, 4096, 1, 0x33));  // and it works again
}
#endif

}  // namespace
