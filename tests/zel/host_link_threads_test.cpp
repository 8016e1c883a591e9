// libzel.so's host calls from many threads of one process at once, against a
// real zel-host: every thread's pixels land in its own buffer, every call that
// waits gets its own answer, and buffers made and dropped meanwhile do not
// disturb the others. Built for the guest and, under ThreadSanitizer, for the
// host's architecture too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "host_calls.h"
#include "host_process.h"
#include "raw_client.h"
#include "socket_path.h"
#include "zel_protocol.h"

namespace {

using namespace zel::wire;

constexpr int kThreads = 8;
constexpr int kRounds = 300;
constexpr int kSide = 64;
constexpr int32_t kGlTransportAnswer = 7;

// Row y of the square a thread writes in round r, at column x.
uint32_t pixel(int thread, int round, int x, int y) {
  return uint32_t(thread) << 24 | uint32_t(round & 0xFF) << 16 | uint32_t(y) << 8 | uint32_t(x);
}

class HostLinkThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.start()) << host_.log();
    setenv(kSocketSetting, host_.socket_path().c_str(), 1);
    ASSERT_TRUE(inspector_.open(host_.socket_path()));
  }

  zel::test::HostProcess host_{{"--inspect", "--gl-transport", std::to_string(kGlTransportAnswer)}};
  zel::test::RawClient inspector_;
};

TEST_F(HostLinkThreads, UploadsAndAnswersOfEachThreadStayItsOwn) {
  std::vector<uint64_t> ids(kThreads);
  std::atomic<int> wrong_answers{0}, failed_calls{0};
  std::atomic<bool> uploading{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint64_t id = ctlCreateBuffer(kSide, kSide, kGlRgba, kGlUnsignedByte);
      ids[t] = id;
      if (id == 0) return failed_calls.fetch_add(1), void();
      std::vector<uint32_t> square(kSide * kSide);
      for (int round = 0; round < kRounds; ++round) {
        // Whole buffer on even rounds, its lower right quarter on odd ones.
        const int from = round % 2 == 0 ? 0 : kSide / 2, side = kSide - from;
        for (int y = 0; y < side; ++y)
          for (int x = 0; x < side; ++x) square[y * side + x] = pixel(t, round, from + x, from + y);
        if (ctlUpdateBuffer(id, from, from, side, side, kGlRgba, kGlUnsignedByte, square.data()) != 0)
          failed_calls.fetch_add(1);
        if (round % 10 == 0 && ZelGetGlTransport() != kGlTransportAnswer) wrong_answers.fetch_add(1);
        if (round % 25 == 0 && ctlRegisterBuffer(id) != 0) wrong_answers.fetch_add(1);
        if (round % 50 == 0) ctlPostFramebuffer();
      }
    });
  }
  // Buffers made, uploaded once and dropped beside the others, so that the
  // library maps and forgets memory while the other threads copy.
  std::thread churn([&] {
    const uint32_t one = 0x01020304;
    while (uploading.load()) {
      const uint64_t id = ctlCreateBuffer(1, 1, kGlRgba, kGlUnsignedByte);
      if (id == 0 || ctlUpdateBuffer(id, 0, 0, 1, 1, kGlRgba, kGlUnsignedByte, &one) != 0)
        failed_calls.fetch_add(1);
      ctlDestroyBuffer(id);
    }
  });
  for (std::thread& thread : threads) thread.join();
  uploading = false;
  churn.join();
  EXPECT_EQ(failed_calls.load(), 0);
  EXPECT_EQ(wrong_answers.load(), 0);

  // Updates are not answered; the inspector's request travels on another
  // connection, so wait until the host has taken them all.
  const uint64_t expected_uploads = uint64_t(kThreads) * kRounds;
  ASSERT_TRUE(zel::test::eventually([&] { return inspector_.stats().uploads >= expected_uploads; }));
  for (int t = 0; t < kThreads; ++t) {
    const std::vector<unsigned char> bytes = inspector_.read_back(ids[t]);
    ASSERT_EQ(bytes.size(), size_t(kSide) * kSide * 4) << "thread " << t;
    const auto* pixels = reinterpret_cast<const uint32_t*>(bytes.data());
    int wrong = 0;
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        // The last round (odd) wrote the quarter; the one before it the rest.
        const int round = x >= kSide / 2 && y >= kSide / 2 ? kRounds - 1 : kRounds - 2;
        wrong += pixels[y * kSide + x] != pixel(t, round, x, y);
      }
    EXPECT_EQ(wrong, 0) << "thread " << t << "'s buffer";
    ctlDestroyBuffer(ids[t]);
  }
}

}  // namespace
