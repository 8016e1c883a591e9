// Guests that turn their update ring against the host: a tail that claims
// more records than the ring holds (or that wrapped below what the host
// took), slots of garbage, and slots rewritten while the host takes them.
// Each attacker speaks the protocol by hand over a connection of its own; the
// host must end at most that connection, count none of the garbage, and go
// on serving everyone else.
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "guest_fixture.h"
#include "page_size.h"
#include "requests.h"

namespace zel::test {
namespace {

// A raw guest with a buffer of its own (mapped) and its update ring.
struct RingGuest {
  RawClient client;
  uint64_t id = 0;
  SharedMapping pixels;
  SharedMapping ring;

  bool open(const std::string& socket) {
    if (!client.open(socket)) return false;
    id = client.create(16, 16, wire::kGlRgba, wire::kGlUnsignedByte);
    pixels = client.map(id);
    const Reply reply = client.call(wire::Type::kRing, wire::HeaderOnly{});
    if (id == 0 || !pixels || reply.status != 0 || !reply.fd) return false;
    Result<SharedMapping> mapped = SharedMapping::map(reply.fd, size_t(round_up_to_page(wire::kRingBytes)), PROT_READ | PROT_WRITE);
    if (!mapped.ok()) return false;
    ring = std::move(*mapped);
    return true;
  }
  wire::RingControl& control() { return *reinterpret_cast<wire::RingControl*>(ring.data()); }
  unsigned char* slot(uint32_t index) {
    return ring.data() + wire::kRingSlotsOffset + (index % wire::kRingSlots) * sizeof(wire::RingRecord);
  }
  // A record of a whole 16x16 update of its own buffer: one the host takes.
  void write_good(uint32_t index) {
    const wire::RingRecord record{id, 0, 0, 16, 16, wire::kGlRgba, wire::kGlUnsignedByte, 16 * 16 * 4};
    std::memcpy(slot(index), &record, sizeof record);
  }
  void publish(uint32_t tail) { __atomic_store_n(&control().tail, tail, __ATOMIC_RELEASE); }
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
  };
  const Case cases[] = {
      {"a tail far past what the ring holds", 0, 1000000},
      {"one record more than the ring holds", 0, wire::kRingSlots + 1},
      {"a tail that wrapped below what was taken", 3, 1},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    RingGuest attacker;
    ASSERT_TRUE(attacker.open(host_.socket_path()));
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

}  // namespace
}  // namespace zel::test
