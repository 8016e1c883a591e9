// The host killed with SIGKILL and started again while guests allocate, draw
// and post. Guests never hang: every call returns. While no host is there
// their calls fail cleanly (alloc -1, unlock and post 0, nothing queued for
// later), and once a host is back they work again with nothing restarted on
// their side.
#include <cerrno>
#include <cstdio>

#include "guest_fixture.h"

namespace zel::test {
namespace {

constexpr int kGuests = 3;
constexpr int kOutages = 5;

enum Phase : int {
  kMixed = 1,  // the host may come or go at any moment: each call must just return
  kAway = 2,   // no host: alloc fails with -1, unlock and post return 0
  kHold = 3,   // idle, while the test starts the host again
  kBack = 4,   // a host: everything works and the pixels arrive
  kQuit = 5,
};

struct Control {
  std::atomic<int> phase{kMixed};
  std::atomic<int> generation{0};  // counts phase changes
  // Per guest: the generation of the latest round that started after it.
  std::atomic<int> finished[kGuests] = {};
  std::atomic<long> rounds{0};
  std::atomic<long> failed_allocs{0};
  std::atomic<int> fault[kGuests] = {};  // the first broken rule, 0 for none
};

class Guest {
 public:
  Guest(const gralloc_module_t* module, alloc_device_t* allocator, framebuffer_device_t* framebuffer,
        ZelClientBuffer* long_lived, const std::string& socket_path)
      : module_(module), allocator_(allocator), framebuffer_(framebuffer),
        long_lived_(long_lived), socket_path_(socket_path) {}

  // One round: a display buffer allocated, drawn, posted and freed, and a
  // rectangle of a buffer that lives through every outage. Returns the
  // number of the rule it broke, 0 for none.
  int round(Phase phase, unsigned seed, Control& control) {
    buffer_handle_t handle = nullptr;
    int stride = 0;
    const int allocated = allocator_->alloc(allocator_, kDisplayWidth, kDisplayHeight, HAL_PIXEL_FORMAT_RGBA_8888,
                                            kCpuUsage | GRALLOC_USAGE_HW_FB, &handle, &stride);
    if (allocated != 0 && allocated != -1) return 10;  // not a clean failure
    if (phase == kAway && allocated != -1) return 11;
    if (phase == kBack && allocated != 0) return 12;
    if (allocated != 0) ++control.failed_allocs;
    if (draw(module_, long_lived_, {1, 1, 5, 5}, seed) != 0) return 13;
    if (allocated == 0) {
      ZelClientBuffer* buffer = zel_buffer(handle);
      const Rect rect{0, static_cast<int>(seed % 8), kDisplayWidth, 8};
      if (draw(module_, buffer, rect, seed) != 0) return 14;
      if (framebuffer_->post(framebuffer_, handle) != 0) return 15;
      if (phase == kBack) {
        RawClient reader;
        if (!reader.open(socket_path_)) return 16;
        if (reader.read_back(buffer->hostId) != with_rect_uploaded(buffer, rect)) return 17;
      }
      if (allocator_->free(allocator_, handle) != 0) return 18;
    } else if (framebuffer_->post(framebuffer_, handle_of(long_lived_)) != 0) {
      return 19;
    }
    return 0;
  }

 private:
  const gralloc_module_t* module_;
  alloc_device_t* allocator_;
  framebuffer_device_t* framebuffer_;
  ZelClientBuffer* long_lived_;
  std::string socket_path_;
};

[[noreturn]] void guest_main(int index, const gralloc_module_t* module, alloc_device_t* allocator,
                             const std::string& socket_path, Control& control) {
  hw_device_t* device = nullptr;
  if (module->common.methods->open(&module->common, GRALLOC_HARDWARE_FB0, &device) != 0) _exit(2);
  auto* framebuffer = reinterpret_cast<framebuffer_device_t*>(device);
  buffer_handle_t handle = nullptr;
  int stride = 0;
  if (allocator->alloc(allocator, 16, 16, HAL_PIXEL_FORMAT_RGBA_8888, kCpuUsage | GRALLOC_USAGE_HW_FB,
                       &handle, &stride) != 0)
    _exit(3);
  Guest guest(module, allocator, framebuffer, zel_buffer(handle), socket_path);
  for (unsigned seed = 0;; ++seed) {
    const int generation = control.generation.load();
    const Phase phase = static_cast<Phase>(control.phase.load());
    if (phase == kQuit) break;
    if (phase == kHold) {
      sleep_briefly();
    } else {
      const int fault = guest.round(phase, seed, control);
      if (fault != 0 && control.fault[index].load() == 0) control.fault[index] = fault * 10 + phase;
      ++control.rounds;
    }
    control.finished[index] = generation;
  }
  allocator->free(allocator, handle);
  device->close(device);
  _exit(0);
}

class HostOutage : public GuestFixture {
 protected:
  // Moves the guests to `phase` and waits until each has finished a round
  // begun in it.
  bool enter(Control& control, Phase phase) {
    control.phase = phase;
    const int generation = ++control.generation;
    return eventually(
        [&] {
          for (const std::atomic<int>& finished : control.finished)
            if (finished.load() < generation) return false;
          return true;
        },
        30.0);
  }
};

TEST_F(HostOutage, GuestsFailCleanlyWhileTheHostIsAwayAndWorkWhenItIsBack) {
  SharedBlock<Control> control;
  std::vector<pid_t> guests;
  for (int g = 0; g < kGuests; ++g) {
    const pid_t child = fork();
    if (child == 0) guest_main(g, module_, allocator_, host_.socket_path(), *control);
    guests.push_back(child);
  }
  for (int outage = 0; outage < kOutages; ++outage) {
    ASSERT_TRUE(enter(*control, kMixed)) << "a guest hangs";
    // Killed while the guests are busy: whatever they were doing fails or
    // succeeds, and returns.
    host_.signal(SIGKILL);
    host_.stop();
    ASSERT_TRUE(enter(*control, kMixed)) << "a guest hangs after the host died";
    ASSERT_TRUE(enter(*control, kAway)) << "a guest hangs while no host is there";
    ASSERT_TRUE(enter(*control, kHold));

    ASSERT_TRUE(host_.start()) << host_.log();
    ASSERT_TRUE(inspector_.open(host_.socket_path()));
    const wire::StatsAnswer fresh = inspector_.stats();
    EXPECT_EQ(fresh.uploads, 0u) << "nothing sent while the host was away arrives later";
    EXPECT_EQ(fresh.posts, 0u);
    EXPECT_EQ(fresh.live_buffers, 0u);
    ASSERT_TRUE(enter(*control, kBack)) << "a guest hangs once the host is back";
  }
  control->phase = kQuit;
  for (pid_t child : guests) EXPECT_EQ(wait_for(child), 0);
  for (int g = 0; g < kGuests; ++g)
    EXPECT_EQ(control->fault[g].load(), 0) << "guest " << g << ": rule (x10) broken in phase (units)";
  std::printf("host killed and restarted %d times under %d guests: %ld rounds, %ld allocs refused "
              "while it was away\n",
              kOutages, kGuests, control->rounds.load(), control->failed_allocs.load());
  EXPECT_TRUE(host_reaches([](const wire::StatsAnswer& s) { return s.live_buffers == 0; }));
}

}  // namespace
}  // namespace zel::test
