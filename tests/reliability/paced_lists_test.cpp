// Layer lists that come before the display's refresh wait for it without
// holding their serving thread: other guests of that thread are served
// meanwhile, the list's own connection keeps its order behind it, a newer
// list replaces it at once, and a guest that leaves takes its list along.
// A refresh of one second, so that "before its refresh" is unmistakable.
#include <poll.h>

#include <atomic>
#include <memory>

#include "guest_fixture.h"

namespace zel::test {
namespace {

constexpr int32_t kSide = 16;

std::vector<std::string> paced_host(bool shared_thread) {
  std::vector<std::string> options = {"--inspect", "--refresh", "1", "--display", "160x120"};
  if (shared_thread) options.insert(options.end(), {"--serving-threads", "1"});
  return options;
}

// A guest's compositor: a connection with a buffer of its own, and lists
// that show it at some place.
struct Compositor {
  RawClient client;
  uint64_t buffer = 0;
  wire::HoldTag tag{};

  bool open(const std::string& path) {
    if (!client.open(path)) return false;
    const Reply made = client.call(
        wire::Type::kCreate, wire::CreateRequest{{}, kSide, kSide, wire::kGlRgba, wire::kGlUnsignedByte});
    buffer = made.value;
    tag = made.tag;
    return made.status == 0 && buffer != 0;
  }
  // A one-layer list with the buffer at (x, 0), its answer wanted.
  bool send_list(int32_t x) {
    wire::ComposeMessage message{};
    const uint32_t length = wire::compose_message_bytes(1);
    message.head.header = wire::make_header(wire::Type::kCompose, length, 1, wire::kFlagAnswer);
    message.head.layer_count = 1;
    message.layers[0] = {buffer, tag, {0, 0, kSide, kSide}, {x, 0, x + kSide, kSide},
                         uint32_t(wire::Blending::kNone), 255, 0, 0};
    return client.send_raw(&message, length);
  }
  Reply show(int32_t x) { return send_list(x) ? client.receive() : Reply{}; }
};

bool is_compose_answer(const Reply& reply) {
  wire::Answer answer{};
  if (reply.bytes.size() != sizeof answer) return false;
  std::memcpy(&answer, reply.bytes.data(), sizeof answer);
  return answer.request_type == uint32_t(wire::Type::kCompose);
}

struct Loop {
  std::atomic<bool> ready{false};
  std::atomic<bool> go{false};
  std::atomic<int> sent{0};
  std::atomic<int> answered{0};
};

// One guest calls set in a loop on a host whose one serving thread it shares
// with another guest: that guest's calls are answered while the first one's
// list waits for its refresh, and the host stops at once with it waiting.
TEST(PacedLists, AGuestSettingInALoopHoldsUpNoOtherGuestOfItsThread) {
  HostProcess host(paced_host(true));
  ASSERT_TRUE(host.start()) << host.log();
  SharedBlock<Loop> loop;
  const pid_t setter = fork();
  if (setter == 0) {
    Compositor compositor;
    if (!compositor.open(host.socket_path())) _exit(1);
    loop->ready = true;
    while (!loop->go.load()) usleep(1000);
    for (int32_t x = 0;; x = (x + 1) % 8) {
      if (!compositor.send_list(x)) _exit(0);
      loop->sent.fetch_add(1);
      if (compositor.client.receive().status != 0) _exit(0);
      loop->answered.fetch_add(1);
    }
  }
  ASSERT_TRUE(eventually([&] { return loop->ready.load(); }));
  RawClient neighbour;  // on the setter's thread, the host's only one
  ASSERT_TRUE(neighbour.open(host.socket_path()));
  loop->go = true;
  // The first list is composed at once; the next, sent right after its
  // answer, comes before its refresh.
  ASSERT_TRUE(eventually([&] { return loop->answered.load() >= 1 && loop->sent.load() >= 2; }));
  for (int call = 0; call < 10; ++call)
    EXPECT_EQ(neighbour.stats().frames, 1u) << "call " << call << " waited for the setter's list";
  EXPECT_EQ(loop->answered.load(), 1) << "the setter's second list was answered before its refresh";
  EXPECT_EQ(host.stop(), 0) << host.log();
  EXPECT_EQ(host.log().find("did not finish"), std::string::npos) << host.log();
  kill(setter, SIGKILL);
  wait_for(setter);
}

// On a thread of its own (where one receive takes several messages) and on
// a shared one: a list before its refresh is composed at it, and what its
// connection sent behind it waits for it; a newer list from another guest
// replaces it, answered 0 at once; and a guest that leaves with its list
// waiting takes the list along, uncomposed.
class ParkedLists : public ::testing::TestWithParam<bool> {};

TEST_P(ParkedLists, WaitInOrderGiveWayToNewerOnesAndLeaveWithTheirGuest) {
  HostProcess host(paced_host(GetParam()));
  ASSERT_TRUE(host.start()) << host.log();
  auto first = std::make_unique<Compositor>(), second = std::make_unique<Compositor>();
  RawClient counters;
  ASSERT_TRUE(first->open(host.socket_path()));
  ASSERT_TRUE(second->open(host.socket_path()));
  ASSERT_TRUE(counters.open(host.socket_path()));

  ASSERT_EQ(first->show(0).value, 1u) << host.log();
  ASSERT_TRUE(first->send_list(1));
  const wire::Header ask = wire::make_header(wire::Type::kStats, sizeof ask, 2, wire::kFlagAnswer);
  ASSERT_TRUE(first->client.send_raw(&ask, sizeof ask));
  const Reply list = first->client.receive();
  ASSERT_TRUE(is_compose_answer(list)) << "the call behind the list was answered first";
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.value, 2u);
  const Reply behind = first->client.receive();
  wire::StatsAnswer stats{};
  ASSERT_EQ(behind.bytes.size(), sizeof stats);
  std::memcpy(&stats, behind.bytes.data(), sizeof stats);
  EXPECT_EQ(stats.frames, 2u);

  // Both before the refresh: the later of the two replaces the other.
  ASSERT_TRUE(first->send_list(2));
  ASSERT_TRUE(second->send_list(3));
  pollfd answers[] = {{first->client.socket(), POLLIN, 0}, {second->client.socket(), POLLIN, 0}};
  ASSERT_GT(poll(answers, 2, 5000), 0);
  const uint64_t frames_then = counters.stats().frames;
  const Reply replies[] = {first->client.receive(), second->client.receive()};
  const int replaced = replies[0].value == 0 ? 0 : 1;
  EXPECT_NE(answers[replaced].revents & POLLIN, 0) << "the replaced list was answered after the other";
  EXPECT_EQ(replies[replaced].status, 0);
  EXPECT_EQ(replies[replaced].value, 0u);
  EXPECT_EQ(replies[1 - replaced].value, 3u);
  EXPECT_EQ(frames_then, 2u) << "the replaced list was answered only at the refresh";

  // Sent just after a composition, so before the next refresh; its guest
  // leaves meanwhile.
  ASSERT_TRUE(first->send_list(4));
  first.reset();
  ASSERT_TRUE(eventually([&] { return host.log().find("ended; 1 of its buffers released") != std::string::npos; }))
      << host.log();
  EXPECT_EQ(counters.stats().frames, 3u) << "the list of a guest that left was composed";
  EXPECT_EQ(second->show(5).value, 4u);
  // A composed list is shown whatever the size of its buffers.
  EXPECT_EQ(host.log().find("not shown"), std::string::npos) << host.log();
}

INSTANTIATE_TEST_SUITE_P(Threads, ParkedLists, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SharedThread" : "ThreadOfItsOwn";
                         });

}  // namespace
}  // namespace zel::test
