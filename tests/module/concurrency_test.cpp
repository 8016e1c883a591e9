// Many threads allocating and freeing at once keep the registry consistent.
#include <thread>
#include <vector>

#include "buffer_map.h"
#include "module_fixture.h"
#include "process_resources.h"

namespace {

using testing_support::open_descriptor_count;

class ConcurrencyTest : public ModuleTest {};

// Eight threads run 500 cycles each, so the host must see exactly 4000 creations, updates and
// destructions, while registry, descriptors and mappings end where they began. A lost or doubled
// registry update would break one of these totals.
TEST_F(ConcurrencyTest, AllocAndFreeFromManyThreads) {
  const std::size_t registry = gZelBufferMap.size();
  const int descriptors = open_descriptor_count();
  const int mappings = region_mappings();
  constexpr int kThreads = 8;
  constexpr int kCycles = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      std::vector<ZelClientBuffer*> held;
      for (int i = 0; i < kCycles; ++i) {
        // Widths differ by thread, from 16 to 23, and heights and formats by cycle.
        held.push_back(allocate(16 + t, 8 + i % 5, 1 + i % 5, 0x33));
        void* vaddr = nullptr;
        ZelClientBuffer* b = held.back();
        EXPECT_EQ(module()->lock(module(), reinterpret_cast<buffer_handle_t>(b), 0x33, 0, 0, 2, 2, &vaddr), 0);
        EXPECT_EQ(module()->unlock(module(), reinterpret_cast<buffer_handle_t>(b)), 0);
        // Holding up to four buffers makes the threads' live entries overlap in the registry.
        if (held.size() == 4) {
          for (ZelClientBuffer* old : held) release(old);
          held.clear();
        }
      }
      for (ZelClientBuffer* old : held) release(old);
    });
  // All threads must be done before the totals are read.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(gZelBufferMap.size(), registry);
  EXPECT_EQ(open_descriptor_count(), descriptors);
  EXPECT_EQ(region_mappings(), mappings);
  EXPECT_EQ(transport().calls_named("ctlCreateBuffer").size(), std::size_t(kThreads) * kCycles);
  EXPECT_EQ(transport().calls_named("ctlDestroyBuffer").size(), std::size_t(kThreads) * kCycles);
  EXPECT_EQ(transport().calls_named("ctlUpdateBuffer").size(), std::size_t(kThreads) * kCycles);
}

}  // namespace
