// Guests that share a serving thread with connections streaming large staged
// frames: a turn of the streaming connections is bounded by time and bytes,
// so that the other guests' calls are answered within their deadline and
// their buffers stay.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "guest_fixture.h"
#include "run_as_user.h"

namespace zel::test {
namespace {

constexpr int kFrameSide = 1920;  // 14 MiB of RGBA
constexpr uint64_t kFrameBytes = uint64_t(kFrameSide) * kFrameSide * 4;
constexpr int kStreamers = 3;
constexpr int kRounds = 10;
constexpr uid_t kStreamingUser = 65534;

wire::StagedUpdateRequest frame_update(uint64_t buffer, uint64_t stage, uint64_t ticket,
                                       uint32_t flags, uint32_t sequence) {
  wire::StagedUpdateRequest request{
      {{}, buffer, 0, 0, kFrameSide, kFrameSide, wire::kGlRgba, wire::kGlUnsignedByte, kFrameBytes},
      stage,
      ticket};
  request.update.header =
      wire::make_header(wire::Type::kStagedUpdate, sizeof request, sequence, flags);
  return request;
}

// A connection with a frame-sized buffer and stage of its own.
struct Streamer {
  RawClient client;
  uint64_t buffer = 0;
  uint64_t stage = 0;

  bool open(const std::string& path) {
    if (!client.open(path)) return false;
    buffer = client.create(kFrameSide, kFrameSide, wire::kGlRgba, wire::kGlUnsignedByte);
    const Reply reply = client.call(wire::Type::kStage, wire::StageRequest{{}, kFrameBytes});
    wire::StageAnswer answer{};
    if (reply.bytes.size() != sizeof answer) return false;
    std::memcpy(&answer, reply.bytes.data(), sizeof answer);
    stage = answer.stage;
    return buffer != 0 && answer.status == 0;
  }
};

// One serving thread, so that every connection shares it.
class SharedServingThread : public GuestFixture {
 protected:
  SharedServingThread()
      : GuestFixture({"--serving-threads", "1", "--allow-other-users"}) {}

  // What the host takes for one frame on a quiet thread: the median of a
  // few answered staged updates.
  std::chrono::milliseconds time_of_one_frame() {
    Streamer quiet;
    if (!quiet.open(host_.socket_path())) return {};
    std::vector<std::chrono::steady_clock::duration> times;
    for (uint32_t i = 1; i <= 5; ++i) {
      const auto before = std::chrono::steady_clock::now();
      const wire::StagedUpdateRequest request =
          frame_update(quiet.buffer, quiet.stage, i, wire::kFlagAnswer, i);
      if (!quiet.client.send_raw(&request, sizeof request) || quiet.client.receive().status != 0)
        return {};
      times.push_back(std::chrono::steady_clock::now() - before);
    }
    std::sort(times.begin(), times.end());
    return std::chrono::ceil<std::chrono::milliseconds>(times[times.size() / 2]);
  }
};

struct Progress {
  std::atomic<int> streaming{0};
  std::atomic<int> rounds_done{0};
  std::atomic<int> failed_calls{0};
  std::atomic<bool> checked{false};
};

TEST_F(SharedServingThread, AGuestBesideStreamedFramesKeepsItsDeadlineAndItsBuffers) {
  const std::chrono::milliseconds frame = time_of_one_frame();
  ASSERT_GT(frame.count(), 0);
  // Behind a turn of 32 frames of each streaming connection, every call
  // would wait about 32 x 3 frames; behind turns bounded as they are, 3.
  const auto deadline = std::clamp<std::chrono::milliseconds>(10 * kStreamers * frame,
                                                              std::chrono::milliseconds(200),
                                                              std::chrono::milliseconds(1900));
  // The streaming connections are another user's where the test may make
  // one; that user must reach the host's socket.
  const bool as_other_user = geteuid() == 0;
  if (as_other_user) {
    chmod(host_.directory().c_str(), 0711);
    chmod(host_.socket_path().c_str(), 0777);
  }
  SharedBlock<Progress> progress;
  std::vector<pid_t> streamers;
  for (int i = 0; i < kStreamers; ++i) {
    auto stream = [&] {
      Streamer streamer;
      if (!streamer.open(host_.socket_path())) return 1;
      progress->streaming.fetch_add(1);
      for (uint32_t ticket = 1;; ++ticket) {
        const wire::StagedUpdateRequest request =
            frame_update(streamer.buffer, streamer.stage, ticket, 0, ticket);
        if (!streamer.client.send_raw(&request, sizeof request)) return 2;
      }
    };
    streamers.push_back(as_other_user ? run_as_user(kStreamingUser, stream) : fork());
    if (!as_other_user && streamers.back() == 0) _exit(stream());
  }
  ASSERT_TRUE(eventually([&] { return progress->streaming.load() == kStreamers; }, 20.0));

  const pid_t guest = fork();
  if (guest == 0) {
    setenv("ZEL_HOST_TIMEOUT_MS", std::to_string(deadline.count()).c_str(), 1);
    for (int round = 0; round < kRounds; ++round) {
      ZelClientBuffer* buffer = allocate(64, 64, HAL_PIXEL_FORMAT_RGBA_8888);
      if (buffer == nullptr || draw(module_, buffer, {0, 0, 64, 64}, unsigned(round)) != 0)
        progress->failed_calls.fetch_add(1);
      progress->rounds_done.fetch_add(1);
    }
    // Its buffers are counted while it still holds them.
    while (!progress->checked.load()) usleep(1000);
    release_all();
    _exit(0);
  }
  const bool finished = eventually([&] { return progress->rounds_done.load() == kRounds; },
                                   kRounds * 2.0 + 10);
  const wire::StatsAnswer stats = inspector_.stats();
  progress->checked = true;
  for (pid_t streamer : streamers) kill(streamer, SIGKILL);
  for (pid_t streamer : streamers) wait_for(streamer);
  EXPECT_EQ(wait_for(guest), 0);
  ASSERT_TRUE(finished);
  EXPECT_EQ(progress->failed_calls.load(), 0)
      << "calls past a deadline of " << deadline.count() << " ms (one frame takes "
      << frame.count() << " ms)";
  EXPECT_EQ(stats.live_buffers, uint64_t{kRounds + kStreamers})
      << "the guest's buffers and the streaming connections'";
  EXPECT_EQ(host_.log().find("guest pid " + std::to_string(guest) + " ended"), std::string::npos)
      << host_.log();
}

}  // namespace
}  // namespace zel::test
