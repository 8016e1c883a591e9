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
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"
#include "raw_client.h"

namespace zel::test {
namespace {

constexpr int kWidth = 320, kHeight = 180;
constexpr int kOutages = 3;
constexpr int kGuests = 4;  // the compositor and three clients

double now_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + now.tv_nsec / 1e9;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The processes whose parent is `parent`, with their command lines.
std::map<pid_t, std::string> children_of(pid_t parent) {
  std::map<pid_t, std::string> children;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2 || ppid != parent ||
        state == 'Z')
      continue;
    std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    children[pid] = command;
  }
  if (proc != nullptr) closedir(proc);
  return children;
}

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

size_t count_of(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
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
    log_path_ = host_.directory() + "/guests.log";
    demo_ = fork();
    if (demo_ == 0) {
      const int out = open((host_.directory() + "/demo.out").c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      setenv("ZEL_LOG_FILE", log_path_.c_str(), 1);
      const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
      execl(ZEL_DEMO_PATH, ZEL_DEMO_PATH, "--host", host_.socket_path().c_str(), "--no-window",
            "--clients", "3", "--size", size.c_str(), "--seconds", "120", nullptr);
      _exit(127);
    }
    ASSERT_TRUE(inspector_.open(host_.socket_path()));
    ASSERT_TRUE(eventually([&] { return guests().size() == kGuests; }, 20.0));
    ASSERT_TRUE(frames_flow(20.0));
  }

  void TearDown() override {
    if (demo_ > 0) {
      kill(demo_, SIGINT);
      int status = 0;
      EXPECT_EQ(waitpid(demo_, &status, 0), demo_);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << read_file(host_.directory() + "/demo.out");
    }
  }

  std::map<pid_t, std::string> guests() const { return children_of(demo_); }
  pid_t compositor() const {
    for (const auto& [pid, command] : guests())
      if (command.find("--role compositor") != std::string::npos) return pid;
    return -1;
  }
  // Frames presented since this was called, within `seconds`.
  bool frames_flow(double seconds) {
    const uint64_t before = inspector_.stats().frames;
    return eventually([&] { return inspector_.stats().frames > before; }, seconds);
  }

  HostProcess host_;
  RawClient inspector_;
  std::string log_path_;
  pid_t demo_ = -1;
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
      const std::string log = read_file(log_path_);
      return count_of(log, "libzel: lost the host renderer") +
                 count_of(log, "libzel: no host renderer") ==
             size_t(kGuests * outage);
    })) << read_file(log_path_);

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
    ASSERT_EQ(composed.size(), 2u) << "the compositor's two framebuffers";
    EXPECT_TRUE(shown == composed[0] || shown == composed[1])
        << "the frame shown is one the compositor composed";
    EXPECT_EQ(guests(), started) << "no guest process exits";
    // Every guest is back, the clients at their next upload.
    EXPECT_TRUE(eventually([&] {
      return count_of(read_file(log_path_), "back on the host renderer") == size_t(kGuests * outage);
    })) << read_file(log_path_);
    EXPECT_TRUE(frames_flow(5.0));
  }
  const std::string log = read_file(log_path_);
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
