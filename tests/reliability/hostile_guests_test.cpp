// Guests that misbehave, as real processes against a real zel-host: raw
// clients that send malformed, truncated, oversized and out-of-order
// messages, unknown ids and the ids of other guests' buffers, as fast as the
// host takes them, while well-behaved guests keep drawing and checking
// their pixels; and guests killed with SIGKILL in the middle of an upload or
// of a frame, which must leave no host buffer and no host memory behind.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

#include "guest_fixture.h"
#include "message_io.h"
#include "random_request.h"
#include "same_pixels.h"

namespace zel::test {
namespace {

constexpr int kHostileGuests = 3;
constexpr int kMessagesPerHostileGuest = 20000;
constexpr int kWellBehavedGuests = 2;
constexpr int kWellBehavedRounds = 150;

struct Tally {
  std::atomic<long> messages{0};
  std::atomic<long> reconnections{0};
  std::atomic<long> rounds{0};
};

// One hostile guest's messages, drawn from a seeded generator.
class HostileSender {
 public:
  HostileSender(const std::string& socket_path, std::vector<uint64_t> foreign_ids, unsigned seed)
      : socket_path_(socket_path), foreign_ids_(std::move(foreign_ids)), random_(seed) {}

  // Sends `count` messages; false when the host could not be reached again.
  bool run(int count, Tally& tally) {
    if (!reconnect(tally)) return false;
    for (int i = 0; i < count; ++i) {
      const std::vector<unsigned char> bytes = next_message();
      const bool with_descriptor = pick(40) == 0;
      const int stray = with_descriptor ? memfd_create("stray", MFD_CLOEXEC) : -1;
      const bool sent = client_.send_raw(bytes.data(), bytes.size(), stray);
      if (stray >= 0) close(stray);
      ++tally.messages;
      // The host drops a connection that sent an empty message or that does
      // not read its answers; this guest then comes back.
      if (!sent || bytes.empty() || !drain()) {
        if (!reconnect(tally)) return false;
      }
    }
    return true;
  }

  // What random_request draws from.
  uint32_t pick(uint32_t below) { return std::uniform_int_distribution<uint32_t>(0, below - 1)(random_); }
  uint32_t word() { return static_cast<uint32_t>(random_()); }

 private:

  bool reconnect(Tally& tally) {
    ++tally.reconnections;
    // Every other time without a hello: everything it sends then is out of order.
    const bool greet = pick(2) == 0;
    if (!(greet ? client_.open(socket_path_) : client_.connect(socket_path_))) return false;
    if (greet) {
      const uint64_t own = client_.create(4, 4, wire::kGlRgba, wire::kGlUnsignedByte);
      if (own != 0) own_ids_.push_back(own);
    }
    return true;
  }

  // Reads whatever answers are waiting; false when the host closed the connection.
  bool drain() {
    for (;;) {
      unsigned char bytes[wire::kMaxMessageBytes];
      const Result<wire::Delivery> got =
          wire::receive_message(client_.socket(), bytes, sizeof bytes, MSG_DONTWAIT);
      if (!got.ok()) return got.status() == -EAGAIN || got.status() == -EWOULDBLOCK;
      if (got->length == 0) return false;
      if (got->length == sizeof(wire::Answer)) {
        wire::Answer answer;
        std::memcpy(&answer, bytes, sizeof answer);
        if (answer.request_type == uint32_t(wire::Type::kCreate) && answer.status == 0)
          own_ids_.push_back(answer.value);
      }
    }
  }

  uint64_t some_id() {
    switch (pick(5)) {
      case 0: return 0;
      case 1: return (uint64_t{word()} << 32) | word();
      case 2:
        if (!own_ids_.empty()) return own_ids_[pick(own_ids_.size())];
        [[fallthrough]];
      default:
        return foreign_ids_[pick(foreign_ids_.size())] + pick(3);  // theirs and the ones beside
    }
  }

  // A request with plausible or wild fields, framed correctly; mostly
  // without waiting for an answer: this guest sends at full speed.
  std::vector<unsigned char> request() {
    RandomRequest drawn = random_request(*this, [this] { return some_id(); });
    const wire::Header header = wire::make_header(drawn.type, uint32_t(drawn.bytes.size()), word(),
                                                  pick(4) == 0 ? wire::kFlagAnswer : 0);
    std::memcpy(drawn.bytes.data(), &header, sizeof header);
    return std::move(drawn.bytes);
  }

  std::vector<unsigned char> next_message() {
    std::vector<unsigned char> bytes = request();
    switch (pick(8)) {
      case 0:  // noise
        bytes.resize(pick(wire::kMaxMessageBytes + 40));
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(word());
        break;
      case 1:  // truncated, its header still claiming the whole
        bytes.resize(pick(bytes.size()) + (bytes.size() > 1 ? 1 : 0));
        break;
      case 2:  // oversized: a valid header in front of too much
        bytes.resize(wire::kMaxMessageBytes + 1 + pick(2000));
        break;
      case 3: {  // a header whose length or flags lie
        const uint32_t length = pick(2) ? word() : uint32_t(bytes.size()) + pick(9) - 4;
        std::memcpy(bytes.data() + offsetof(wire::Header, length), &length, sizeof length);
        break;
      }
      case 4: {  // an unknown type
        const uint32_t type = pick(2) ? 10 + pick(90) : word();
        std::memcpy(bytes.data() + offsetof(wire::Header, type), &type, sizeof type);
        break;
      }
      default:  // well framed, with whatever fields and ids it drew
        break;
    }
    return bytes;
  }

  std::string socket_path_;
  std::vector<uint64_t> foreign_ids_;
  std::vector<uint64_t> own_ids_;
  std::mt19937 random_;
  RawClient client_;
};

class HostileGuests : public GuestFixture {
 protected:
  HostileGuests()
      : GuestFixture({"--snapshot", "{dir}/snapshot.png", "--frames-dir", "{dir}/frames", "--every", "50"}) {}
};

// The well-behaved guest: its own buffer, drawn and read back round after round.
int well_behaved_guest(const gralloc_module_t* module, alloc_device_t* allocator,
                       const std::string& socket_path, int index, Tally& tally) {
  buffer_handle_t handle = nullptr;
  int stride = 0;
  if (allocator->alloc(allocator, 24, 20, HAL_PIXEL_FORMAT_RGBA_8888, kCpuUsage, &handle, &stride) != 0)
    return 2;
  ZelClientBuffer* buffer = zel_buffer(handle);
  RawClient reader;
  if (!reader.open(socket_path)) return 3;
  std::vector<unsigned char> expected;
  for (int round = 0; round < kWellBehavedRounds; ++round) {
    const Rect rect{round % 20, round % 16, 4, 4};
    if (draw(module, buffer, rect, unsigned(index * 1000 + round)) != 0) return 4;
    expected = with_rect_uploaded(buffer, rect, expected);
    if (reader.read_back(buffer->hostId) != expected) return 5;
    ++tally.rounds;
  }
  allocator->free(allocator, handle);
  return 0;
}

TEST_F(HostileGuests, AreRefusedWhileWellBehavedGuestsKeepTheirPixels) {
  ZEL_SKIP_UNLESS_INSPECTABLE(host_.pid());
  // Buffers of this process, which the hostile guests name by id.
  std::vector<uint64_t> victim_ids;
  std::vector<std::pair<ZelClientBuffer*, std::vector<unsigned char>>> victims;
  for (int i = 0; i < 3; ++i) {
    ZelClientBuffer* buffer = allocate(kDisplayWidth, kDisplayHeight, HAL_PIXEL_FORMAT_RGBA_8888,
                                       kCpuUsage | GRALLOC_USAGE_HW_FB);
    ASSERT_NE(buffer, nullptr);
    const Rect whole{0, 0, buffer->width, buffer->height};
    ASSERT_EQ(draw(module_, buffer, whole, 40u + i), 0);
    victims.emplace_back(buffer, with_rect_uploaded(buffer, whole));
    victim_ids.push_back(buffer->hostId);
  }
  const uint64_t own_connections = inspector_.stats().connections;
  const std::vector<std::string> held_at_start = descriptor_targets(host_.pid());
  SharedBlock<Tally> tally;
  std::vector<pid_t> hostile, good;
  for (int g = 0; g < kHostileGuests; ++g) {
    const pid_t child = fork();
    if (child == 0) {
      HostileSender sender(host_.socket_path(), victim_ids, 1234u + g);
      _exit(sender.run(kMessagesPerHostileGuest, *tally) ? 0 : 1);
    }
    hostile.push_back(child);
  }
  for (int g = 0; g < kWellBehavedGuests; ++g) {
    const pid_t child = fork();
    if (child == 0) _exit(well_behaved_guest(module_, allocator_, host_.socket_path(), g, *tally));
    good.push_back(child);
  }
  for (pid_t child : good) EXPECT_EQ(wait_for(child), 0) << "the step a well-behaved guest failed at";
  for (pid_t child : hostile) EXPECT_EQ(wait_for(child), 0) << "a hostile guest lost the host";
  std::printf("hostile guests sent %ld messages (%ld connections); well-behaved guests ran %ld rounds\n",
              tally->messages.load(), tally->reconnections.load(), tally->rounds.load());
  RecordProperty("hostile_messages", std::to_string(tally->messages.load()));
  EXPECT_EQ(tally->messages.load(), long{kHostileGuests} * kMessagesPerHostileGuest);
  EXPECT_EQ(tally->rounds.load(), long{kWellBehavedGuests} * kWellBehavedRounds);

  // This process's buffers hold what it drew, and it still draws.
  for (auto& [buffer, pixels] : victims) EXPECT_TRUE(same_pixels(inspector_.read_back(buffer->hostId), pixels));
  ZelClientBuffer* fresh = allocate(16, 16, HAL_PIXEL_FORMAT_RGB_888);
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(draw(module_, fresh, {1, 2, 3, 4}, 9), 0);
  EXPECT_TRUE(same_pixels(inspector_.read_back(fresh->hostId), with_rect_uploaded(fresh, {1, 2, 3, 4})));

  // The host opened nothing that a message named: beyond what it held
  // before the guests came, it holds sockets and memory files only, and at
  // most the frame file its options name that its writer has open right now
  // (its snapshot and frame files are closed once written).
  const std::string frames_dir = host_.directory() + "/frames/";
  for (const std::string& target : descriptor_targets(host_.pid())) {
    const bool expected = target.rfind("socket:", 0) == 0 ||
                          target.rfind("/memfd:zel-host-buffer", 0) == 0 ||
                          target.rfind(frames_dir, 0) == 0 ||
                          std::count(held_at_start.begin(), held_at_start.end(), target) != 0;
    EXPECT_TRUE(expected) << "the host holds " << target;
  }
  EXPECT_TRUE(eventually([&] { return access((host_.directory() + "/frames").c_str(), F_OK) == 0; }))
      << "posts of display buffers were presented and written where the options say";

  // Everything the hostile guests made or registered went with them.
  release_all();
  EXPECT_TRUE(host_reaches([&](const wire::StatsAnswer& s) {
    return s.live_buffers == 0 && s.connections == own_connections;
  }));
  // The frame outputs let the last presented buffer's pixels go once it has left.
  EXPECT_TRUE(eventually([&] { return footprint_of(host_.pid()).buffer_mappings == 0; }));
}

// --- Guests killed with SIGKILL ---

class KilledGuests : public GuestFixture {};

// Uploads the whole of a large buffer, and a rectangle of a registered one,
// for ever; tells `ready` after its first round.
[[noreturn]] void upload_for_ever(const gralloc_module_t* module, alloc_device_t* allocator,
                                  ZelClientBuffer* shared, int ready) {
  ZelClientBuffer copy = *shared;  // as a second process would receive it
  if (module->registerBuffer(module, handle_of(&copy)) != 0) _exit(2);
  buffer_handle_t handle = nullptr;
  int stride = 0;
  if (allocator->alloc(allocator, 1024, 512, HAL_PIXEL_FORMAT_RGBA_8888, kCpuUsage, &handle, &stride) != 0)
    _exit(3);
  ZelClientBuffer* big = zel_buffer(handle);
  for (unsigned round = 0;; ++round) {
    if (draw(module, big, {0, 0, big->width, big->height}, round) != 0) _exit(4);
    if (draw(module, &copy, {0, 0, 8, 8}, round) != 0) _exit(5);
    if (round == 0 && write(ready, "r", 1) != 1) _exit(6);
  }
}

TEST_F(KilledGuests, InTheMiddleOfAnUploadLeaveTheHostAndOtherGuestsWhole) {
  ZEL_SKIP_UNLESS_INSPECTABLE(host_.pid());
  constexpr int kKills = 12;
  ZelClientBuffer* shared = allocate(32, 32, HAL_PIXEL_FORMAT_RGBA_8888);
  ASSERT_NE(shared, nullptr);
  ASSERT_TRUE(host_reaches([](const wire::StatsAnswer& s) { return s.live_buffers == 1; }));
  const uint64_t own_connections = inspector_.stats().connections;
  const HostFootprint before = footprint_of(host_.pid());
  for (int kill_number = 0; kill_number < kKills; ++kill_number) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const wire::StatsAnswer start = inspector_.stats();
    const pid_t child = fork();
    if (child == 0) upload_for_ever(module_, allocator_, shared, ready[1]);
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the guest did not start uploading";
    close(ready[0]);
    // Each kill lands a few uploads later than the one before.
    ASSERT_TRUE(host_reaches([&](const wire::StatsAnswer& s) {
      return s.uploads >= start.uploads + 2 + uint64_t(kill_number);
    }));
    kill(child, SIGKILL);
    EXPECT_EQ(wait_for(child), 128 + SIGKILL);
    EXPECT_TRUE(host_reaches([&](const wire::StatsAnswer& s) {
      return s.live_buffers == 1 && s.connections == own_connections;
    })) << "after kill " << kill_number;
  }
  ASSERT_EQ(draw(module_, shared, {0, 0, 32, 32}, 99), 0);
  EXPECT_TRUE(same_pixels(inspector_.read_back(shared->hostId), with_rect_uploaded(shared, {0, 0, 32, 32})));
  inspector_.stats();  // answered once the host has closed what it handed out for the read-back
  const HostFootprint after = footprint_of(host_.pid());
  EXPECT_EQ(after.buffer_mappings, before.buffer_mappings);
  EXPECT_EQ(after.descriptors, before.descriptors);
  std::printf("guests killed mid-upload: %d; host RSS %ld kB before, %ld kB after\n", kKills,
              before.resident_kb, after.resident_kb);
}

// A compositor-like guest: two display buffers and a window, drawn and
// posted frame after frame; tells `ready` after its first post.
[[noreturn]] void draw_frames_for_ever(const gralloc_module_t* module, alloc_device_t* allocator,
                                       int ready) {
  hw_device_t* device = nullptr;
  if (module->common.methods->open(&module->common, GRALLOC_HARDWARE_FB0, &device) != 0) _exit(2);
  auto* framebuffer = reinterpret_cast<framebuffer_device_t*>(device);
  ZelClientBuffer* buffers[3];
  for (int i = 0; i < 3; ++i) {
    buffer_handle_t handle = nullptr;
    int stride = 0;
    const int width = i < 2 ? int(framebuffer->width) : 40;
    const int height = i < 2 ? int(framebuffer->height) : 30;
    if (allocator->alloc(allocator, width, height, HAL_PIXEL_FORMAT_RGBA_8888,
                         kCpuUsage | GRALLOC_USAGE_HW_FB, &handle, &stride) != 0)
      _exit(3);
    buffers[i] = zel_buffer(handle);
  }
  for (unsigned frame = 0;; ++frame) {
    ZelClientBuffer* back = buffers[frame % 2];
    if (draw(module, buffers[2], {0, 0, 40, 30}, frame) != 0) _exit(4);
    if (draw(module, back, {0, 0, back->width, back->height}, frame) != 0) _exit(5);
    if (framebuffer->post(framebuffer, handle_of(back)) != 0) _exit(6);
    if (frame == 0 && write(ready, "p", 1) != 1) _exit(7);
  }
}

TEST_F(KilledGuests, AHundredKilledMidFrameLeaveNoHostBufferOrMemoryBehind) {
  ZEL_SKIP_UNLESS_INSPECTABLE(host_.pid());
  constexpr int kGuests = 100;
  constexpr int kAtOnce = 10;
  auto run_guests = [&](int count) {
    for (int started = 0; started < count; started += kAtOnce) {
      std::vector<std::pair<pid_t, int>> batch;
      for (int i = 0; i < kAtOnce && started + i < count; ++i) {
        int ready[2];
        if (pipe(ready) != 0) return false;
        const pid_t child = fork();
        if (child == 0) draw_frames_for_ever(module_, allocator_, ready[1]);
        close(ready[1]);
        batch.emplace_back(child, ready[0]);
      }
      bool all_posted = true;
      for (auto& [child, ready] : batch) {
        char byte = 0;
        all_posted = read(ready, &byte, 1) == 1 && all_posted;
        close(ready);
        kill(child, SIGKILL);  // it is somewhere in its next frame by now
      }
      for (auto& [child, ready] : batch)
        if (wait_for(child) != 128 + SIGKILL) all_posted = false;
      if (!all_posted) return false;
    }
    return true;
  };
  const uint64_t own_connections = inspector_.stats().connections;
  const auto host_is_empty = [&](const wire::StatsAnswer& s) {
    return s.live_buffers == 0 && s.buffer_bytes == 0 && s.connections == own_connections;
  };
  // A few guests first, so that the host's own one-off allocations (the
  // frame it shows, its allocator's pools) are in the baseline.
  ASSERT_TRUE(run_guests(kAtOnce));
  ASSERT_TRUE(host_reaches(host_is_empty)) << [&] {
    const wire::StatsAnswer s = inspector_.stats();
    return "buffers " + std::to_string(s.live_buffers) + ", bytes " + std::to_string(s.buffer_bytes) +
           ", connections " + std::to_string(s.connections) + " (own " + std::to_string(own_connections) +
           "), status " + std::to_string(s.status);
  }();
  const HostFootprint before = footprint_of(host_.pid());
  const wire::StatsAnswer start = inspector_.stats();

  ASSERT_TRUE(run_guests(kGuests)) << "every guest posted a frame before it was killed";
  ASSERT_TRUE(host_reaches(host_is_empty)) << host_.log();
  const wire::StatsAnswer end = inspector_.stats();
  // The frame outputs let the last presented buffer's pixels go once it has left.
  EXPECT_TRUE(eventually([&] { return footprint_of(host_.pid()).buffer_mappings == 0; }));
  const HostFootprint after = footprint_of(host_.pid());
  EXPECT_GE(end.frames - start.frames, uint64_t{kGuests});
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_LE(after.shared_memory_kb, before.shared_memory_kb);
  // The exact checks are those above; this one catches memory the host
  // keeps per guest in any other form (each guest moved about 1 MB of
  // pixels through it).
  // (A host under ThreadSanitizer grows by the sanitizer's own records of
  // what its threads touched, which says nothing about the host.)
#ifndef ZEL_HOST_UNDER_TSAN
  EXPECT_LT(after.resident_kb, before.resident_kb + 4096)
      << "host RSS " << before.resident_kb << " kB before, " << after.resident_kb << " kB after";
#endif
  std::printf("%d guests killed mid-frame (%llu frames presented); host RSS %ld kB before, %ld kB "
              "after; shared memory %ld kB before, %ld kB after\n",
              kGuests, static_cast<unsigned long long>(end.frames - start.frames), before.resident_kb,
              after.resident_kb, before.shared_memory_kb, after.shared_memory_kb);
}

}  // namespace
}  // namespace zel::test
