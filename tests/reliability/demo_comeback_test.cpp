// The demo (three clients and a compositor, the host recording) while its
// host is killed and started again, or stopped and replaced by another
// binary, three times: after each comeback the frames come again within
// 250 ms of the new host listening, the presented frame is the one the
// compositor composed last, no guest process exits, and each guest logs one
// line when it loses the host and one when it is back.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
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
#include <regex>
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
      return count_of(log, ": lost the host renderer") +
                 count_of(log, ": no host renderer") ==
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

  // The demo's summary names the outages and what they cost.
  ASSERT_EQ(demo_->finish(), 128 + SIGINT) << demo_->output();
  const std::string output = demo_->output();
  demo_.reset();
  std::smatch said;
  ASSERT_TRUE(std::regex_search(output, said,
                                std::regex(R"(the host went away (\d+) times, ([\d.]+) s without a host in all; )"
                                           R"((\d+) frames were posted while none listened, so at most (\d+))")))
      << output;
  EXPECT_GE(std::stoi(said[1]), kOutages);
  EXPECT_GT(std::stod(said[2]), 0);
  EXPECT_GT(std::stol(said[4]), 0);
}

INSTANTIATE_TEST_SUITE_P(HostEnds, DemoComeback,
                         ::testing::Values(HostEnd::kKilled, HostEnd::kUpgraded),
                         [](const auto& info) {
                           return info.param == HostEnd::kKilled ? "Killed" : "StoppedAndUpgraded";
                         });

// Composing on the host, the demo comes back too: a comeback brings no layer
// list back, the compositor's next set after it does, and frames are composed
// again once every guest is back.
TEST(DemoOnTheHost, FramesAreComposedAgainAfterTheHostIsKilledAndStarted) {
  HostProcess host({"--inspect", "--display", std::to_string(kWidth) + "x" + std::to_string(kHeight)});
  ASSERT_TRUE(host.start()) << host.log();
  DemoRun demo(host.socket_path(), host.directory(), kWidth, kHeight, "host");
  RawClient inspector;
  ASSERT_TRUE(inspector.open(host.socket_path()));
  ASSERT_TRUE(eventually([&] { return demo.guests().size() == size_t(kGuests); }, 20.0));
  ASSERT_TRUE(eventually([&] { return inspector.stats().frames > 0; }, 20.0));
  host.signal(SIGKILL);
  host.stop();
  ASSERT_TRUE(eventually([&] {
    const std::string log = demo.guest_log();
    return count_of(log, "lost the host renderer") + count_of(log, "no host renderer") ==
           size_t(kGuests);
  })) << demo.guest_log();
  ASSERT_TRUE(host.start()) << host.log();
  ASSERT_TRUE(inspector.open(host.socket_path()));
  EXPECT_TRUE(eventually([&] { return inspector.stats().frames > 0; }, 10.0)) << host.log();
  EXPECT_TRUE(eventually([&] {
    return count_of(demo.guest_log(), "back on the host renderer") == size_t(kGuests);
  })) << demo.guest_log();
  const uint64_t composed = inspector.stats().frames;
  EXPECT_TRUE(eventually([&] { return inspector.stats().frames > composed + 10; }, 10.0));
  EXPECT_EQ(demo.finish(), 128 + SIGINT) << demo.output();
}

// What a viewer or a scraper gets from 127.0.0.1:PORT for `request` (its
// first bytes; empty when nothing answers).
std::string answer_at(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      (request.empty() || send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0)) {
    char bytes[4096];
    for (ssize_t n; got.size() < 65536 && (n = recv(fd, bytes, sizeof bytes, 0)) > 0;) {
      got.append(bytes, size_t(n));
      if (request.empty()) break;  // a VNC server says its version and waits
    }
  }
  close(fd);
  return got;
}

// A newcomer that fails to start once the host it replaces has handed its
// ports over (here its recording cannot be made) leaves that host serving
// them again: viewers and scrapers are not locked out by a failed upgrade.
TEST(Upgrade, ANewcomerThatFailsToStartGivesThePortsBack) {
  const uint16_t vnc = free_loopback_port(), web = free_loopback_port(), metrics = free_loopback_port();
  const std::vector<std::string> ports = {"--vnc", std::to_string(vnc), "--web", std::to_string(web),
                                          "--metrics", std::to_string(metrics)};
  HostProcess old(ports);
  ASSERT_TRUE(old.start()) << old.log();
  std::vector<std::string> options = ports;
  options.insert(options.end(), {"--replace", "--record", old.directory() + "/no-such-folder/screen.mp4"});
  HostProcess newcomer(options);
  newcomer.set_socket_path(old.socket_path());
  EXPECT_FALSE(newcomer.start());
  EXPECT_NE(newcomer.log().find("handed over its ports"), std::string::npos) << newcomer.log();
  EXPECT_TRUE(eventually([&] { return old.log().find("they are served here again") != std::string::npos; }))
      << old.log();
  EXPECT_EQ(answer_at(vnc, "").rfind("RFB ", 0), 0u);
  const std::string page = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web) + "\r\n\r\n";
  EXPECT_EQ(answer_at(web, page).rfind("HTTP/1.1 302 Found", 0), 0u);
  EXPECT_NE(answer_at(metrics, "GET /metrics HTTP/1.0\r\n\r\n").find("zel_host_frames_presented_total"),
            std::string::npos);
  EXPECT_TRUE(accepts_connections(old.socket_path()));
  EXPECT_EQ(old.stop(), 0) << old.log();
}

// The demo's three clients after the host ends, its successor started with
// the same options as a service manager would: every client's window on
// the screen moves within a second of the new host listening, and viewers
// and scrapers find the new host on the same ports. Before, a client whose
// staged rectangle the dead host never copied waited out its deadline
// twice (4 s), and a newcomer could not bind the ports the host it
// replaced held (and that host, with --metrics, took over a second to stop,
// holding every guest meanwhile).
enum class Succession { kKilled, kStopped, kReplaced };

class DemoWindows : public ::testing::TestWithParam<Succession> {
 protected:
  // The demo's own size: its clients' rectangles are then large enough to
  // be staged.
  static constexpr int kScreenWidth = 1280, kScreenHeight = 720;

  void SetUp() override {
    hosts_.push_back(std::make_unique<HostProcess>());
    const std::string dir = hosts_[0]->directory();
    options_ = {"--inspect", "--display", std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight),
                "--record", dir + "/screen.mp4"};
    if (GetParam() == Succession::kReplaced) {
      vnc_ = free_loopback_port();
      web_ = free_loopback_port();
      metrics_ = free_loopback_port();
      for (const std::string& option :
           {std::string("--vnc"), std::to_string(vnc_), std::string("--web"), std::to_string(web_),
            std::string("--metrics"), std::to_string(metrics_)})
        options_.push_back(option);
    }
    hosts_[0]->set_options(options_);
    ASSERT_TRUE(hosts_[0]->start()) << hosts_[0]->log();
    demo_ = std::make_unique<DemoRun>(hosts_[0]->socket_path(), dir, kScreenWidth, kScreenHeight);
    ASSERT_TRUE(eventually([&] { return demo_->windows().size() == 3; }, 20.0)) << demo_->output();
    ASSERT_TRUE(inspector_.open(hosts_[0]->socket_path()));
    ASSERT_TRUE(eventually([&] { return inspector_.stats().frames > 0; }, 20.0));
  }
  void TearDown() override {
    if (demo_ != nullptr) {
      EXPECT_EQ(demo_->finish(), 128 + SIGINT) << demo_->output();
    }
  }

  std::vector<unsigned char> shown() {
    const wire::StatsAnswer stats = inspector_.stats();
    return stats.frames == 0 ? std::vector<unsigned char>{} : inspector_.read_back(stats.presented_id);
  }
  // Ends the host that runs and starts its successor; when the successor
  // listens, by the monotonic clock.
  double succeed() {
    HostProcess& old = *hosts_.back();
    auto next = std::make_unique<HostProcess>();
    next->set_socket_path(old.socket_path());
    std::vector<std::string> options = options_;
    if (GetParam() == Succession::kReplaced) options.push_back("--replace");
    next->set_options(options);
    if (GetParam() == Succession::kKilled) old.signal(SIGKILL);
    if (GetParam() != Succession::kReplaced) old.stop();
    if (!next->start()) {
      ADD_FAILURE() << next->log();
      return 0;
    }
    const double listening = now_seconds();
    hosts_.push_back(std::move(next));
    return listening;
  }

  std::vector<std::string> options_;
  uint16_t vnc_ = 0, web_ = 0, metrics_ = 0;
  std::vector<std::unique_ptr<HostProcess>> hosts_;  // each successor after the one it followed
  RawClient inspector_;
  std::unique_ptr<DemoRun> demo_;
};

TEST_P(DemoWindows, EveryClientsWindowMovesWithinASecondOfTheNextHostListening) {
  const std::vector<DemoWindow> placed = demo_->windows();
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    const double listening = succeed();
    ASSERT_GT(listening, 0);
    ASSERT_TRUE(inspector_.open(hosts_.back()->socket_path()));
    std::vector<unsigned char> first;
    ASSERT_TRUE(eventually([&] { return !(first = shown()).empty(); }, 5.0));
    std::vector<bool> moved(placed.size(), false);
    EXPECT_TRUE(eventually([&] {
      const std::vector<unsigned char> now = shown();
      for (size_t w = 0; w < placed.size(); ++w) moved[w] = moved[w] || window_differs(first, now, placed[w], kScreenWidth);
      return std::count(moved.begin(), moved.end(), true) == long(placed.size());
    }, 10.0));
    const double all_moved = now_seconds();
    std::printf("outage %d: every window moved %.0f ms after the new host listened\n", outage,
                (all_moved - listening) * 1000);
    EXPECT_LT(all_moved - listening, 1.0);
    if (GetParam() == Succession::kReplaced) {
      HostProcess& old = *hosts_[hosts_.size() - 2];
      EXPECT_EQ(old.stop(), 0) << old.log();
      // Viewers and scrapers come back on the same ports, to the new host.
      EXPECT_EQ(answer_at(vnc_, "").rfind("RFB ", 0), 0u) << hosts_.back()->log();
      const std::string page = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web_) + "\r\n\r\n";
      EXPECT_EQ(answer_at(web_, page).rfind("HTTP/1.1 302 Found", 0), 0u);
      EXPECT_NE(answer_at(metrics_, "GET /metrics HTTP/1.0\r\n\r\n").find("zel_host_frames_presented_total"),
                std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Successions, DemoWindows,
                         ::testing::Values(Succession::kKilled, Succession::kStopped,
                                           Succession::kReplaced),
                         [](const auto& info) {
                           switch (info.param) {
                             case Succession::kKilled: return "Killed";
                             case Succession::kStopped: return "Stopped";
                             default: return "ReplacedWithViewersMetricsAndARecording";
                           }
                         });

// What an operator reads when a host is replaced under the demo, twice (at
// the demo's default size, so that clients' rectangles go through stages):
// every line of either side begins with its time; each guest says when it
// lost the host and when it was back, with its pid; each new host says which
// guests came back, and refuses none of what they send.
TEST(DemoReplaced, EachSideSaysWhatHappenedAndTheNewHostRefusesNothing) {
  constexpr int kReplacements = 2;
  std::vector<std::unique_ptr<HostProcess>> hosts;
  hosts.push_back(std::make_unique<HostProcess>(std::vector<std::string>{"--inspect"}));
  ASSERT_TRUE(hosts[0]->start()) << hosts[0]->log();
  const std::string socket = hosts[0]->socket_path();
  RawClient inspector;
  ASSERT_TRUE(inspector.open(socket));
  DemoRun demo(socket, hosts[0]->directory(), 1280, 720);
  ASSERT_TRUE(eventually([&] { return demo.guests().size() == kGuests; }, 20.0));
  ASSERT_TRUE(eventually([&] { return inspector.stats().frames > 20; }, 20.0));
  for (int replacement = 1; replacement <= kReplacements; ++replacement) {
    hosts.push_back(std::make_unique<HostProcess>(std::vector<std::string>{"--inspect", "--replace"}));
    HostProcess& next = *hosts.back();
    next.set_socket_path(socket);
    ASSERT_TRUE(next.start()) << next.log();
    ASSERT_TRUE(inspector.open(socket));
    ASSERT_TRUE(eventually([&] {
      return count_of(demo.guest_log(), "back on the host renderer") == size_t(kGuests * replacement);
    })) << demo.guest_log();
    const uint64_t frames = inspector.stats().frames;
    ASSERT_TRUE(eventually([&] { return inspector.stats().frames > frames + 20; }));
  }
  EXPECT_EQ(demo.finish(), 128 + SIGINT) << demo.output();

  const std::string guests_log = demo.guest_log();
  const std::regex pid_line(R"(libzel: pid (\d+): (lost|back on) the host renderer)");
  std::map<std::string, int> lost, back;
  for (std::sregex_iterator it(guests_log.begin(), guests_log.end(), pid_line), end; it != end; ++it)
    ++((*it)[2] == "lost" ? lost : back)[(*it)[1]];
  EXPECT_EQ(lost, back) << guests_log;
  EXPECT_EQ(back.size(), size_t(kGuests)) << guests_log;
  for (int replacement = 1; replacement <= kReplacements; ++replacement) {
    const std::string log = hosts[replacement]->log();
    EXPECT_EQ(count_of(log, " refused: "), 0u) << log;
    for (const auto& [pid, times] : back)
      EXPECT_EQ(count_of(log, "guest pid " + pid + " is back: "), 1u) << pid << "\n" << log;
  }
  const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (zel-host|ZEL error): .*)");
  std::string all = guests_log;
  for (const auto& host : hosts) all += host->log();
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
}

}  // namespace
}  // namespace zel::test
