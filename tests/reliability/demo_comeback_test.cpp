// The demo (three clients and a compositor, the host recording) while its
// host is killed and started again, or stopped and replaced by another
// binary, three times: after each comeback the frames come again within
// 250 ms of the new host listening, the presented frame is the one the
// compositor composed last, no guest process exits, and each guest logs one
// line when it loses the host and one when it is back.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "demo_run.h"
#include "host_process.h"
#include "raw_client.h"

namespace zel::test {
namespace {

constexpr int kWidth = 320, kHeight = 180;
constexpr int kOutages = 3;
constexpr int kGuests = 4;  // the compositor and three clients

// The pixels of each framebuffer region the compositor holds, read through
// its descriptors.
std::vector<std::vector<unsigned char>> compositor_frames(pid_t compositor) {
  std::vector<std::vector<unsigned char>> frames;
  const size_t pixels = size_t(kWidth) * kHeight * 4;
  const std::string dir = "/proc/" + std::to_string(compositor) + "/fd";
  DIR* fds = opendir(dir.c_str());
  while (dirent* entry = fds != nullptr ? readdir(fds) : nullptr) {
    const std::string path = dir + "/" + entry->d_name;
    char target[256] = {};
    if (readlink(path.c_str(), target, sizeof target - 1) <= 0 ||
        std::strstr(target, "gralloc-buffer") == nullptr)
      continue;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || size_t(info.st_size) < 4096 + pixels ||
        size_t(info.st_size) > 4096 + pixels + 4096) {
      if (fd >= 0) close(fd);
      continue;
    }
    void* mapped = mmap(nullptr, info.st_size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) continue;
    const auto* first = static_cast<const unsigned char*>(mapped) + 4096;
    frames.emplace_back(first, first + pixels);
    munmap(mapped, info.st_size);
  }
  if (fds != nullptr) closedir(fds);
  return frames;
}

enum class HostEnd { kKilled, kUpgraded };

class DemoComeback : public ::testing::TestWithParam<HostEnd> {
 protected:
  static std::vector<std::string> host_options(int run) {
    return {"--inspect", "--display", std::to_string(kWidth) + "x" + std::to_string(kHeight),
            "--record", "{dir}/run-" + std::to_string(run) + ".mp4"};
  }

  void SetUp() override {
    host_.set_options(host_options(0));
    ASSERT_TRUE(host_.start()) << host_.log();
    demo_ = std::make_unique<DemoRun>(host_.socket_path(), host_.directory(), kWidth, kHeight);
    ASSERT_TRUE(inspector_.open(host_.socket_path()));
    ASSERT_TRUE(eventually([&] { return demo_->guests().size() == kGuests; }, 20.0));
    ASSERT_TRUE(frames_flow(20.0));
  }

  void TearDown() override {
    if (demo_ != nullptr) {
      EXPECT_EQ(demo_->finish(), 128 + SIGINT) << demo_->output();
    }
  }

  std::map<pid_t, std::string> guests() const { return demo_->guests(); }
  pid_t compositor() const { return demo_->compositor(); }
  std::string guest_log() const { return demo_->guest_log(); }
  // Frames presented since this was called, within `seconds`.
  bool frames_flow(double seconds) {
    const uint64_t before = inspector_.stats().frames;
    return eventually([&] { return inspector_.stats().frames > before; }, seconds);
  }

  HostProcess host_;
  RawClient inspector_;
  std::unique_ptr<DemoRun> demo_;
};

TEST_P(DemoComeback, FramesComeBackAfterEachRestartAsTheCompositorComposedThem) {
  const std::map<pid_t, std::string> started = guests();
  ASSERT_EQ(started.size(), size_t(kGuests));
  const std::string next_build = host_.directory() + "/zel-host-next";
  if (GetParam() == HostEnd::kUpgraded) {
    std::filesystem::copy_file(ZEL_HOST_PATH, next_build);
    host_.set_program(next_build);
  }
  for (int outage = 1; outage <= kOutages; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    if (GetParam() == HostEnd::kKilled) host_.signal(SIGKILL);
    host_.stop();
    // Every guest has found the host gone before the next one listens.
    ASSERT_TRUE(eventually([&] {
      const std::string log = guest_log();
      return count_of(log, "libzel: lost the host renderer") +
                 count_of(log, "libzel: no host renderer") ==
             size_t(kGuests * outage);
    })) << guest_log();

    host_.set_options(host_options(outage));
    ASSERT_TRUE(host_.start()) << host_.log();
    const double listening = now_seconds();
    ASSERT_TRUE(inspector_.open(host_.socket_path()));
    ASSERT_TRUE(eventually([&] { return inspector_.stats().frames > 0; }, 5.0));
    const double first_frame = now_seconds();
    std::printf("outage %d: first frame %.1f ms after the new host listened\n", outage,
                (first_frame - listening) * 1000);
    EXPECT_LT(first_frame - listening, 0.25);

    // With the compositor held still, what the host shows is what it composed last.
    const pid_t held = compositor();
    ASSERT_GT(held, 0);
    kill(held, SIGSTOP);
    uint64_t posts = 0;
    int unchanged = 0;
    ASSERT_TRUE(eventually([&] {
      const uint64_t now = inspector_.stats().posts;
      unchanged = now == posts ? unchanged + 1 : 0;
      posts = now;
      return unchanged >= 10;
    }));
    const wire::StatsAnswer stats = inspector_.stats();
    const std::vector<unsigned char> shown = inspector_.read_back(stats.presented_id);
    const auto composed = compositor_frames(held);
    kill(held, SIGCONT);
    ASSERT_EQ(composed.size(), 3u) << "the compositor's framebuffers";
    EXPECT_TRUE(std::find(composed.begin(), composed.end(), shown) != composed.end())
        << "the frame shown is one the compositor composed";
    EXPECT_EQ(guests(), started) << "no guest process exits";
    // Every guest is back, the clients at their next upload.
    EXPECT_TRUE(eventually([&] {
      return count_of(guest_log(), "back on the host renderer") == size_t(kGuests * outage);
    })) << guest_log();
    EXPECT_TRUE(frames_flow(5.0));
  }
  const std::string log = guest_log();
  for (const auto& [pid, command] : started)
    EXPECT_EQ(count_of(log, "libzel: pid " + std::to_string(pid) + ": back on the host renderer"),
              size_t(kOutages))
        << command << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(HostEnds, DemoComeback,
                         ::testing::Values(HostEnd::kKilled, HostEnd::kUpgraded),
                         [](const auto& info) {
                           return info.param == HostEnd::kKilled ? "Killed" : "StoppedAndUpgraded";
                         });

}  // namespace
}  // namespace zel::test
