// Guests that turn their update ring against the host: a tail that claims
// more records than the ring holds (or that wrapped below what the host
// took), slots of garbage, and slots rewritten while the host takes them.
// Each attacker speaks the protocol by hand over a connection of its own; the
// host must end at most that connection, count none of the garbage, and go
// on serving everyone else.
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "guest_fixture.h"
#include "page_size.h"
#include "requests.h"

namespace zel::test {
namespace {

uint32_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint32_t(uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000);
}

// A raw guest with a buffer of its own (mapped) and its update rings: the
// calls below write to the newest.
struct RingGuest {
  RawClient client;
  uint64_t id = 0;
  int32_t width = 16, height = 16;
  SharedMapping pixels;
  SharedMapping ring;
  std::vector<SharedMapping> older_rings;

  bool open(const std::string& socket) {
    if (!client.open(socket)) return false;
    id = client.create(width, height, wire::kGlRgba, wire::kGlUnsignedByte);
    pixels = client.map(id);
    return id != 0 && pixels && ask_for_ring() == 0;
  }
  // The host's answer to one more ring (which becomes the newest).
  int ask_for_ring() {
    const Reply reply = client.call(wire::Type::kRing, wire::HeaderOnly{});
    if (reply.status != 0 || !reply.fd) return reply.status != 0 ? reply.status : -EBADF;
    Result<SharedMapping> mapped = SharedMapping::map(reply.fd, size_t(round_up_to_page(wire::kRingBytes)), PROT_READ | PROT_WRITE);
    if (!mapped.ok()) return mapped.status();
    if (ring) older_rings.push_back(std::move(ring));
    ring = std::move(*mapped);
    return 0;
  }
  wire::RingControl& control() { return *reinterpret_cast<wire::RingControl*>(ring.data()); }
  unsigned char* slot(uint32_t index) {
    return ring.data() + wire::kRingSlotsOffset + (index % wire::kRingSlots) * sizeof(wire::RingRecord);
  }
  // A record of a whole update of its own buffer: one the host takes.
  void write_good(uint32_t index) {
    const wire::RingRecord record{id, 0, 0, width, height, wire::kGlRgba, wire::kGlUnsignedByte,
                                  uint64_t(width) * height * 4};
    std::memcpy(slot(index), &record, sizeof record);
  }
  void publish(uint32_t tail) { __atomic_store_n(&control().tail, tail, __ATOMIC_RELEASE); }
  // Publishes `tail` as a guest does, and says whether the host's lease
  // spares it the doorbell.
  bool publish_quietly(uint32_t tail) {
    __atomic_store_n(&control().tail, tail, __ATOMIC_SEQ_CST);
    wire::RingControl lease{};
    lease.awake_until = __atomic_load_n(&control().awake_until, __ATOMIC_SEQ_CST);
    lease.awake_through = __atomic_load_n(&control().awake_through, __ATOMIC_ACQUIRE);
    return wire::ring_quiet(lease, tail, monotonic_ms());
  }
  bool leased() {
    return wire::ring_awake_at(__atomic_load_n(&control().awake_until, __ATOMIC_SEQ_CST), monotonic_ms());
  }
  // A doorbell that asks for an answer: once it comes, the ring was taken.
  int ring_and_wait() {
    return client.call(wire::Type::kRingDoorbell, wire::HeaderOnly{}).status;
  }
};

class UpdateRing : public GuestFixture {
 protected:
  bool logged(const std::string& text) { return host_.log().find(text) != std::string::npos; }
};

TEST_F(UpdateRing, ATailBeyondTheRingEndsOnlyItsConnection) {
  struct Case {
    const char* what;
    uint32_t taken_first;  // good records the host takes before the lie
    uint32_t tail;
    bool second_ring;  // the lie is on the connection's second ring
  };
  const Case cases[] = {
      {"a tail far past what the ring holds", 0, 1000000, false},
      {"one record more than the ring holds", 0, wire::kRingSlots + 1, false},
      {"a tail that wrapped below what was taken", 3, 1, false},
      {"a second ring's tail past what it holds", 2, wire::kRingSlots + 3, true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    RingGuest attacker;
    ASSERT_TRUE(attacker.open(host_.socket_path()));
    if (each.second_ring) {
      attacker.write_good(0);
      attacker.publish(1);  // honest records on the first ring do not shield the lie
      ASSERT_EQ(attacker.ask_for_ring(), 0);
    }
    for (uint32_t i = 0; i < each.taken_first; ++i) attacker.write_good(i);
    attacker.publish(each.taken_first);
    ASSERT_EQ(attacker.ring_and_wait(), 0);
    EXPECT_EQ(__atomic_load_n(&attacker.control().head, __ATOMIC_ACQUIRE), each.taken_first);

    attacker.publish(each.tail);
    EXPECT_EQ(attacker.ring_and_wait(), 1) << "the host answered over a ring that lied";
    EXPECT_EQ(inspector_.stats().status, 0) << "the host is gone";
    EXPECT_TRUE(eventually([&] { return logged("ring refused"); })) << host_.log();
  }
  // Everyone else is served as before.
  ZelClientBuffer* own = allocate(8, 8, HAL_PIXEL_FORMAT_RGBA_8888);
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(draw(module_, own, {0, 0, 8, 8}, 4), 0);
  EXPECT_EQ(inspector_.read_back(own->hostId), with_rect_uploaded(own, {0, 0, 8, 8}, {}));
  release(own);
  ASSERT_EQ(host_.stop(), 0) << "the host did not survive";
}

// Each thread of a guest may publish in a ring of its own, up to a bound;
// every ring of the connection is taken before each of its messages.
TEST_F(UpdateRing, AConnectionHasRingsUpToABoundAllTakenBeforeItsMessages) {
  RingGuest guest;
  ASSERT_TRUE(guest.open(host_.socket_path()));
  while (guest.older_rings.size() + 1 < wire::kMaxRingsPerConnection) ASSERT_EQ(guest.ask_for_ring(), 0);
  EXPECT_EQ(guest.ask_for_ring(), -EEXIST) << "a ring past the bound";

  const uint64_t uploads_before = inspector_.stats().uploads;
  auto publish_records = [&guest](SharedMapping& ring, uint32_t count) {
    std::swap(ring, guest.ring);
    for (uint32_t i = 0; i < count; ++i) guest.write_good(i);
    guest.publish(count);
    std::swap(ring, guest.ring);
  };
  publish_records(guest.older_rings.front(), 2);
  publish_records(guest.ring, 3);
  // Any message with an answer: the records of every ring came before it.
  ASSERT_EQ(guest.ring_and_wait(), 0);
  EXPECT_EQ(__atomic_load_n(&guest.control().head, __ATOMIC_ACQUIRE), 3u);
  EXPECT_EQ(__atomic_load_n(&reinterpret_cast<wire::RingControl*>(guest.older_rings.front().data())->head,
                            __ATOMIC_ACQUIRE),
            2u);
  EXPECT_EQ(inspector_.stats().uploads, uploads_before + 5);
  ASSERT_EQ(host_.stop(), 0);
}

TEST_F(UpdateRing, GarbageRecordsAreRefusedOneByOne) {
  RingGuest attacker;
  ASSERT_TRUE(attacker.open(host_.socket_path()));
  const uint64_t uploads_before = inspector_.stats().uploads;
  std::mt19937 random(31);
  for (uint32_t i = 0; i + 1 < wire::kRingSlots; ++i)
    for (size_t at = 0; at < sizeof(wire::RingRecord); ++at)
      attacker.slot(i)[at] = static_cast<unsigned char>(random());
  // Beside pure noise, records that are nearly right: another buffer, a
  // rectangle past the edge, a byte count that lies.
  const wire::RingRecord near_misses[] = {
      {attacker.id + 1, 0, 0, 16, 16, wire::kGlRgba, wire::kGlUnsignedByte, 1024},
      {attacker.id, 8, 8, 16, 16, wire::kGlRgba, wire::kGlUnsignedByte, 1024},
      {attacker.id, 0, 0, 16, 16, wire::kGlRgba, wire::kGlUnsignedByte, 1u << 30},
      {attacker.id, -1, 0, 16, 16, wire::kGlRgba, wire::kGlUnsignedByte, 1024},
  };
  for (size_t i = 0; i < std::size(near_misses); ++i)
    std::memcpy(attacker.slot(uint32_t(i)), &near_misses[i], sizeof near_misses[i]);
  attacker.write_good(wire::kRingSlots - 1);
  attacker.publish(wire::kRingSlots);
  ASSERT_EQ(attacker.ring_and_wait(), 0) << "the connection ended over records it could refuse";
  EXPECT_EQ(inspector_.stats().uploads, uploads_before + 1) << "garbage was counted as updates";
  EXPECT_TRUE(eventually([&] { return logged("ring update refused"); })) << host_.log();
  ASSERT_EQ(host_.stop(), 0) << "the host did not survive";
}

TEST_F(UpdateRing, SlotsRewrittenWhileTheHostTakesThemDoNoHarm) {
  RingGuest attacker;
  ASSERT_TRUE(attacker.open(host_.socket_path()));
  std::atomic<bool> stop{false};
  // Every word of every slot rewritten as fast as one thread can, while the
  // tail moves on as a guest's may (never past what the ring holds).
  std::thread scribbler([&] {
    std::mt19937 random(7);
    auto* words = reinterpret_cast<uint32_t*>(attacker.slot(0));
    const size_t count = wire::kRingSlots * sizeof(wire::RingRecord) / sizeof(uint32_t);
    uint32_t tail = 0;
    while (!stop.load()) {
      for (size_t i = 0; i < count; ++i) __atomic_store_n(&words[i], random(), __ATOMIC_RELAXED);
      const uint32_t head = __atomic_load_n(&attacker.control().head, __ATOMIC_ACQUIRE);
      if (tail - head < wire::kRingSlots) attacker.publish(++tail);
    }
  });
  int answered = 0;
  for (int i = 0; i < 200; ++i) answered += attacker.ring_and_wait() == 0;
  stop = true;
  scribbler.join();
  EXPECT_EQ(answered, 200) << "the host ended a connection whose ring never claimed too much";
  EXPECT_EQ(inspector_.stats().status, 0) << "the host is gone";
  ASSERT_EQ(host_.stop(), 0) << "the host did not survive";
}

// While its ring is busy the host's thread keeps the lease between the
// guest's messages, so a record may wait in the ring until that thread
// looks again. A request of another guest that reads what updates change
// must not depend on that: it takes the records first.
TEST_F(UpdateRing, OtherGuestsRequestsSeeRecordsPublishedWithoutADoorbell) {
  struct Case {
    const char* what;
    bool post;  // the other guest posts, and the frame shows the newest update
  };
  for (const Case& each : {Case{"stats count it", false}, Case{"a post shows it", true}}) {
    SCOPED_TRACE(each.what);
    RingGuest writer, poster;
    writer.width = poster.width = kDisplayWidth;
    writer.height = poster.height = kDisplayHeight;
    ASSERT_TRUE(writer.open(host_.socket_path()) && poster.open(host_.socket_path()));
    const uint64_t bytes = uint64_t(kDisplayWidth) * kDisplayHeight * 4;
    const wire::UpdateRequest update{{}, poster.id, 0, 0, kDisplayWidth, kDisplayHeight,
                                     wire::kGlRgba, wire::kGlUnsignedByte, bytes};
    uint32_t tail = 0;
    int quiet = 0;
    // The lease may run out before a record is published (a loaded
    // machine); such a record rings, and the next try starts a lease anew.
    for (int attempt = 0; attempt < 200 && quiet < 10; ++attempt) {
      writer.write_good(tail);
      writer.publish(++tail);
      ASSERT_EQ(writer.ring_and_wait(), 0);  // the host took it: its thread now naps on the ring
      ASSERT_EQ(poster.client.call(wire::Type::kUpdate, update).status, 0);
      const uint64_t uploads = inspector_.stats().uploads;
      writer.write_good(tail);
      if (!writer.publish_quietly(++tail)) {
        ASSERT_EQ(writer.ring_and_wait(), 0);
        continue;
      }
      ++quiet;
      if (each.post) {
        ASSERT_EQ(poster.client.call_header_only(wire::Type::kPost).status, 0);
        EXPECT_EQ(inspector_.stats().presented_id, writer.id) << "the post showed an older update";
      } else {
        EXPECT_EQ(inspector_.stats().uploads, uploads + 1) << "a record was not counted";
      }
    }
    EXPECT_GT(quiet, 0) << "no lease held long enough to publish under it";
  }
  ASSERT_EQ(host_.stop(), 0) << "the host did not survive";
}

// Messages that keep coming close together earn the guest a lease; a
// doorbell each a refresh apart does not, as the sweeps that keep a lease
// would cost the host more than those doorbells.
bool earn_lease(RingGuest& guest, uint32_t& tail) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    guest.write_good(tail);
    guest.publish(++tail);
    if (guest.ring_and_wait() != 0) return false;
    if (guest.leased()) return true;
  }
  ADD_FAILURE() << "messages that came close together earned no lease";
  return false;
}

TEST_F(UpdateRing, OnlyMessagesThatComeCloseTogetherEarnALease) {
  RingGuest guest;
  ASSERT_TRUE(guest.open(host_.socket_path()));
  uint32_t tail = 0;
  for (int frame = 0; frame < 10; ++frame) {
    guest.write_good(tail);
    guest.publish(++tail);
    ASSERT_EQ(guest.ring_and_wait(), 0);
    EXPECT_FALSE(guest.leased()) << "frame " << frame;
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  EXPECT_TRUE(earn_lease(guest, tail));
}

// A lease runs out unless the guest's messages renew it: a ring left idle,
// one the guest fills with records the host refuses, and one it fills with
// good records without ever ringing (which would otherwise keep the host
// taking them for it, at no cost of its own, for as long as it liked).
TEST_F(UpdateRing, ALeaseEndsUnlessTheGuestsMessagesRenewIt) {
  enum class Publish { kNothing, kRefused, kTaken };
  struct Case {
    const char* what;
    Publish publish;  // what a thread of the guest goes on publishing, never ringing
  };
  const Case cases[] = {{"an idle ring", Publish::kNothing},
                        {"records the host refuses", Publish::kRefused},
                        {"records the host takes", Publish::kTaken}};
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    RingGuest guest;
    ASSERT_TRUE(guest.open(host_.socket_path()));
    uint32_t earned = 0;
    ASSERT_TRUE(earn_lease(guest, earned));
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
      for (uint32_t tail = earned; each.publish != Publish::kNothing && !stop.load();) {
        if (tail - __atomic_load_n(&guest.control().head, __ATOMIC_ACQUIRE) < wire::kRingSlots) {
          if (each.publish == Publish::kTaken) guest.write_good(tail);
          else std::memset(guest.slot(tail), 0xa5, sizeof(wire::RingRecord));
          guest.publish(++tail);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    EXPECT_TRUE(eventually([&] { return !guest.leased(); })) << "the host kept the lease";
    stop = true;
    publisher.join();
  }
  ASSERT_EQ(host_.stop(), 0) << "the host did not survive";
}

}  // namespace
}  // namespace zel::test
