// zel-demo and zel-inspect as a person runs them.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "host_process.h"
#include "png_reader.h"
#include "strict_json.h"
#include "x_server.h"

namespace {

struct Rgb {
  int r, g, b;
};

// A program run to its end (or killed after `seconds`), its output kept.
class ProgramRun {
 public:
  ProgramRun(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);  // a group of its own, like a job started from a shell
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    close(out[1]);
    output_fd_ = out[0];
  }
  ~ProgramRun() {
    if (pid_ > 0) kill(-pid_, SIGKILL);  // whatever of its job is left
    if (pid_ > 0 && status_ == kRunning) finish(5);
    if (output_fd_ >= 0) close(output_fd_);
  }

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  // Reads output until `text` appears or `seconds` pass.
  bool wait_for(const std::string& text, double seconds) {
    const double end = now() + seconds;
    while (output_.find(text) == std::string::npos) {
      if (now() > end || !read_some(50)) return output_.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits for the exit; returns its status, or 128 + signal, or -1 on timeout.
  int finish(double seconds) {
    const double end = now() + seconds;
    while (read_some(50) || now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        while (read_some(0)) {
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (now() > end) break;
    }
    return -1;
  }

 private:
  static constexpr int kRunning = -1000;
  static double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
  }
  // False once the output is closed.
  bool read_some(int milliseconds) {
    pollfd ready{output_fd_, POLLIN, 0};
    if (poll(&ready, 1, milliseconds) <= 0) return true;
    char chunk[4096];
    ssize_t got = read(output_fd_, chunk, sizeof chunk);
    if (got <= 0) return false;
    output_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int output_fd_ = -1;
  int status_ = kRunning;
  std::string output_;
};

bool exists(const std::string& path) {
  struct stat s{};
  return stat(path.c_str(), &s) == 0;
}

std::string temporary_directory() {
  char name[] = "/tmp/zel-tools-test-XXXXXX";
  return mkdtemp(name) != nullptr ? name : "";
}

// A loopback port some other program listens on, for options that must find
// theirs taken; the port is empty if none could be had.
class TakenPort {
 public:
  TakenPort() : socket_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(socket_, 1) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port = std::to_string(ntohs(address.sin_port));
  }
  ~TakenPort() { close(socket_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

  std::string port;

 private:
  int socket_;
};

bool near(const uint8_t* pixel, Rgb color) {
  return std::abs(pixel[0] - color.r) <= 8 && std::abs(pixel[1] - color.g) <= 8 &&
         std::abs(pixel[2] - color.b) <= 8;
}

// The inspector runs with the virtual framebuffer preloaded; in a sanitizer
// build the sanitizer's runtime then no longer comes first, which is fine here.
const std::string kAsanAcceptsPreload = "ASAN_OPTIONS=verify_asan_link_order=0";

struct Window {
  int index, x, y, w, h;
};

std::vector<Window> windows_in(const std::string& output) {
  std::vector<Window> windows;
  const std::regex line(R"(client (\d+): \w+ window at (\d+),(\d+) size (\d+)x(\d+))");
  for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
    windows.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]),
                       std::stoi((*it)[4]), std::stoi((*it)[5])});
  return windows;
}

TEST(DemoTest, RunsToItsSummaryAndTheFrameShowsEveryWindow) {
  const std::string dir = temporary_directory();
  const std::string png = dir + "/frame.png";
  // Headless, as scripts/demo.sh runs where no display is.
  ProgramRun demo({ZEL_DEMO_PATH, "--seconds", "1", "--clients", "3", "--output", png},
                  {"DISPLAY=", "WAYLAND_DISPLAY="});
  ASSERT_EQ(demo.finish(30), 0) << demo.output();
  const std::string& out = demo.output();
  std::smatch summary;
  ASSERT_TRUE(std::regex_search(out, summary,
                                std::regex(R"(done: (\d+) frames presented \((\d+) drawn\) in ([\d.]+) s, ([\d.]+) frames per second, ([\d.]+) MB uploaded)")))
      << out;
  EXPECT_GT(std::stol(summary[1]), 0);
  EXPECT_LE(std::stol(summary[1]), std::stol(summary[2]));
  EXPECT_GT(std::stod(summary[5]), 0);
  EXPECT_NE(out.find("last frame: " + png), std::string::npos) << out;
  EXPECT_NE(out.find("zel-host: stopping: the last guest has left"), std::string::npos) << out;
  EXPECT_EQ(out.find("stopping on signal"), std::string::npos) << out;

  // The clients' colours, as the demo draws them (RGB 565 widened again).
  const Rgb backgrounds[] = {{200, 40, 40}, {40, 184, 64}, {48, 88, 216}};
  const Rgb bar{248, 248, 248}, box{248, 200, 0}, desktop{24, 24, 32}, text{255, 255, 255};
  const zel::test::Image image = zel::test::read_png(png);
  ASSERT_EQ(image.width, 1280u);
  ASSERT_EQ(image.height, 720u);
  const std::vector<Window> windows = windows_in(out);
  ASSERT_EQ(windows.size(), 3u) << out;
  auto at = [&](int x, int y) { return &image.rgb[(std::size_t(y) * image.width + x) * 3]; };
  EXPECT_TRUE(near(at(0, 0), desktop));
  for (const Window& w : windows) {
    SCOPED_TRACE("client " + std::to_string(w.index));
    const Rgb own = backgrounds[w.index];
    const Rgb header{own.r / 2, own.g / 2, own.b / 2};
    const int header_height = std::min(w.h / 4, 24);
    long background = 0, bars = 0, boxes = 0, total = 0;
    for (int y = w.y + header_height; y < w.y + w.h; y += 7)
      for (int x = w.x; x < w.x + w.w; x += 3, ++total) {
        background += near(at(x, y), own);
        bars += near(at(x, y), bar);
        boxes += near(at(x, y), box);
      }
    EXPECT_GT(background, total / 2) << "the window's own colour fills it";
    EXPECT_GT(bars, total / 40) << "its bar is drawn";
    EXPECT_GT(boxes, total / 50) << "and its box";
    EXPECT_EQ(background + bars + boxes, total) << "nothing else below the header";
    long paper = 0, ink = 0;
    for (int y = w.y; y < w.y + header_height; ++y)
      for (int x = w.x; x < w.x + w.w; ++x) {
        paper += near(at(x, y), header);
        ink += near(at(x, y), text);
      }
    EXPECT_GT(paper, long(w.w) * header_height / 2) << "the header is drawn";
    EXPECT_GT(ink, 30) << "with the text in it";
    EXPECT_TRUE(near(at(w.x - 1, w.y - 1), desktop)) << "the desktop shows around it";
  }
  unlink(png.c_str());
  rmdir(dir.c_str());
}

// With a display the host's window shows the run, its title counts the
// demo's guests (the compositor and the clients), and closing it ends the
// demo as an interrupt does, naming the files its host wrote.
TEST(DemoTest, WithADisplayItShowsAWindowThatEndsTheRunWhenClosed) {
  zel::test::XServer x;
  if (!x.available()) GTEST_SKIP() << "Xvfb cannot be started (is the xvfb package installed?)";
  const std::string dir = temporary_directory();
  const std::string recording = dir + "/run.webm", timeline = dir + "/timeline.json";
  ProgramRun demo({ZEL_DEMO_PATH, "--seconds", "60", "--clients", "2", "--output", dir + "/frame.png",
                   "--record", recording, "--trace", timeline},
                  {"DISPLAY=" + x.display()});
  ASSERT_TRUE(demo.wait_for("frames per second\n", 20)) << demo.output();
  EXPECT_TRUE(zel::test::eventually([&] { return x.title("zel-host").find(", 3 guests") != std::string::npos; }, 5))
      << x.title("zel-host");
  ASSERT_TRUE(x.close_window("zel-host"));
  ASSERT_EQ(demo.finish(30), 0) << demo.output();
  EXPECT_NE(demo.output().find("its window was closed"), std::string::npos) << demo.output();
  EXPECT_NE(demo.output().find("done:"), std::string::npos) << demo.output();
  for (const std::string& file : {recording, timeline}) EXPECT_TRUE(exists(file)) << file;
  EXPECT_NE(demo.output().find("recording: " + recording), std::string::npos) << demo.output();
  EXPECT_NE(demo.output().find("frame timeline: " + timeline), std::string::npos) << demo.output();
  std::string error;
  EXPECT_TRUE(zel::test::read_strict_json(timeline, error)) << error;
  std::system(("rm -rf '" + dir + "'").c_str());
}

// The private directory named in the host's "listening on" line.
std::string private_directory_of(const std::string& output) {
  std::smatch socket;
  if (!std::regex_search(output, socket, std::regex(R"(listening on (\S+)/host\.sock)"))) return "";
  return socket[1];
}

bool group_gone(pid_t group) {
  errno = 0;
  return kill(-group, 0) == -1 && errno == ESRCH;
}

TEST(DemoTest, InterruptEndsItTheSameWayAndLeavesNothingBehind) {
  for (bool whole_group : {false, true}) {
    SCOPED_TRACE(whole_group ? "Ctrl-C to the whole job" : "SIGINT to zel-demo alone");
    const std::string dir = temporary_directory();
    ProgramRun demo({ZEL_DEMO_PATH, "--seconds", "60", "--output", dir + "/frame.png"});
    ASSERT_TRUE(demo.wait_for("frames per second", 20)) << demo.output();
    const std::string private_dir = private_directory_of(demo.output());
    ASSERT_FALSE(private_dir.empty()) << demo.output();
    kill(whole_group ? -demo.pid() : demo.pid(), SIGINT);
    EXPECT_EQ(demo.finish(20), 130) << demo.output();
    EXPECT_NE(demo.output().find("interrupted:"), std::string::npos) << demo.output();
    // The host stops after its guests have tidied up, not with them.
    const std::string& out = demo.output();
    const size_t last_status = out.rfind("zel-host: status: ");
    ASSERT_NE(last_status, std::string::npos) << out;
    EXPECT_NE(out.substr(last_status, out.find('\n', last_status) - last_status)
                  .find("buffers 0 (0 bytes), connections 0"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("stopping on signal"), std::string::npos) << out;
    EXPECT_TRUE(zel::test::eventually([&] { return group_gone(demo.pid()); }))
        << "a process of the demo is still running";
    EXPECT_FALSE(exists(private_dir)) << "private directory left";
    std::system(("rm -rf '" + dir + "'").c_str());
  }
}

// The pid of the demo's own host: the child of `demo` running zel-host.
pid_t host_of(pid_t demo) {
  FILE* children = std::fopen(("/proc/" + std::to_string(demo) + "/task/" + std::to_string(demo) +
                               "/children").c_str(), "r");
  if (children == nullptr) return -1;
  pid_t found = -1;
  for (int child; found < 0 && std::fscanf(children, "%d", &child) == 1;) {
    FILE* comm = std::fopen(("/proc/" + std::to_string(child) + "/comm").c_str(), "r");
    char name[32] = "";
    if (comm != nullptr && std::fscanf(comm, "%31s", name) == 1 && std::string(name) == "zel-host")
      found = child;
    if (comm != nullptr) std::fclose(comm);
  }
  std::fclose(children);
  return found;
}

// However the demo ends, what it started ends with it and its directory goes.
TEST(DemoTest, KilledOrHungUpItLeavesNothingRunning) {
  for (int signal_number : {SIGKILL, SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(strsignal(signal_number));
    const std::string dir = temporary_directory();
    ProgramRun demo({ZEL_DEMO_PATH, "--seconds", "60", "--output", dir + "/frame.png"},
                    {"DISPLAY=", "WAYLAND_DISPLAY="});
    ASSERT_TRUE(demo.wait_for("frames per second", 20)) << demo.output();
    const std::string private_dir = private_directory_of(demo.output());
    ASSERT_FALSE(private_dir.empty()) << demo.output();
    const pid_t host = host_of(demo.pid());  // in a process group of its own
    ASSERT_GT(host, 0);
    kill(demo.pid(), signal_number);
    EXPECT_NE(demo.finish(20), 0) << demo.output();
    EXPECT_TRUE(zel::test::eventually([&] { return group_gone(demo.pid()); }))
        << "a process of the demo is still running";
    EXPECT_TRUE(zel::test::eventually([&] { return kill(host, 0) != 0; })) << "its host is still running";
    EXPECT_FALSE(exists(private_dir)) << "private directory left";
    std::system(("rm -rf '" + dir + "'").c_str());
  }
}

// The summary says only what happened, and names only what this run wrote.
TEST(DemoTest, TheSummaryReportsOnlyWhatHappened) {
  const std::string dir = temporary_directory();
  const std::string png = dir + "/frame.png", recording = dir + "/run.mp4";
  // Older files of the same names are there before the run.
  for (const std::string& path : {png, recording}) {
    std::FILE* older = std::fopen(path.c_str(), "w");
    std::fputs("older", older);
    std::fclose(older);
  }
  ProgramRun demo({ZEL_DEMO_PATH, "--no-window", "--seconds", "60", "--output", png, "--record", recording});
  ASSERT_TRUE(demo.wait_for("frames per second\n", 20)) << demo.output();
  const pid_t host = host_of(demo.pid());
  ASSERT_GT(host, 0);
  kill(host, SIGKILL);
  EXPECT_EQ(demo.finish(20), 1) << demo.output();
  const std::string& out = demo.output();
  EXPECT_NE(out.find("the host renderer went away (killed by SIGKILL)"), std::string::npos) << out;
  EXPECT_NE(out.find("stopped, the host went away:"), std::string::npos) << out;
  EXPECT_EQ(out.find("done:"), std::string::npos) << out;
  EXPECT_EQ(out.find("recording: "), std::string::npos) << "an unfinished recording is named\n" << out;
  EXPECT_EQ(out.find("last frame: "), std::string::npos) << "an older picture is named\n" << out;
  std::system(("rm -rf '" + dir + "'").c_str());
}

// A run that cannot happen says why, and nothing of a host going away: no
// host at the socket named (no guest starts), or a compositor whose
// framebuffers the host refused (its clients are stopped without a word).
TEST(DemoTest, WhatKeepsItFromRunningIsNamed) {
  zel::test::HostProcess small({"--max-connection-bytes", "1M"});
  ASSERT_TRUE(small.start()) << small.log();
  const struct {
    std::string host;
    std::string says;
  } cases[] = {
      {"/nonexistent/sock", "zel-demo: no host renderer listens on /nonexistent/sock\n"},
      {small.socket_path(), "zel-demo: failed, the compositor did not run: 0 frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ProgramRun demo({ZEL_DEMO_PATH, "--host", c.host, "--seconds", "5"}, {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(demo.finish(20), 1) << demo.output();
    EXPECT_NE(demo.output().find(c.says), std::string::npos) << demo.output();
    for (const char* unsaid : {"went away", "cannot reach the compositor", "done:"})
      EXPECT_EQ(demo.output().find(unsaid), std::string::npos) << unsaid << "\n" << demo.output();
  }
  EXPECT_NE(small.log().find("create refused"), std::string::npos) << small.log();
}

// A guest whose screen is not the display's size is never shown: the host
// says so once for that guest, with both sizes. A list the host composes is
// shown whatever the size of its buffers, and nothing is said.
TEST(DemoTest, AScreenOfAnotherSizeIsNamedOnceByTheHost) {
  for (const std::string composition : {"guest", "host"}) {
    SCOPED_TRACE(composition);
    zel::test::HostProcess host;
    ASSERT_TRUE(host.start());
    ProgramRun demo({ZEL_DEMO_PATH, "--host", host.socket_path(), "--size", "800x600", "--seconds", "0.5",
                     "--composition", composition},
                    {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(demo.finish(20), 0) << demo.output();
    const std::string log = host.log();
    const std::string said = "draws a 800x600 screen; the display is 1280x720";
    const size_t first = log.find(said);
    if (composition == "host") {
      EXPECT_EQ(log.find("not shown"), std::string::npos) << log;
      continue;
    }
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(said, first + 1), std::string::npos) << "said more than once\n" << log;
  }
}

// On either path the compositor keeps to the display's refresh (60 Hz) unless
// --unpaced, and the summary gives the frames the host presented beside those
// drawn, and which path composed them.
TEST(DemoTest, TheCompositorKeepsToTheScreensRefreshOnEitherPath) {
  for (const std::string composition : {"host", "guest"}) {
    SCOPED_TRACE(composition);
    const std::string dir = temporary_directory();
    ProgramRun demo({ZEL_DEMO_PATH, "--no-window", "--seconds", "1", "--composition", composition,
                     "--output", dir + "/frame.png"});
    ASSERT_EQ(demo.finish(30), 0) << demo.output();
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(
        demo.output(), summary,
        std::regex(R"(done: (\d+) frames presented \((\d+) drawn\) in ([\d.]+) s, .*, composed on the ([^\n]+)\n)")))
        << demo.output();
    const double seconds = std::stod(summary[3]);
    EXPECT_LE(std::stol(summary[2]), 60 * seconds + 3) << demo.output();
    // How far below the refresh a loaded or sanitized machine draws is no
    // fault of the pacing: only that frames came is asked.
    EXPECT_GT(std::stol(summary[2]), 0) << demo.output();
    EXPECT_LE(std::stol(summary[1]), std::stol(summary[2]));
    EXPECT_EQ(summary[4], composition) << demo.output();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
}

// Against a host that composes no lists (--max-layers 0) the demo's
// composer leaves every frame to the guest, posted whole, and the summary
// says which path ran.
TEST(DemoTest, AHostThatComposesNoListsHasTheGuestComposeAndTheSummarySaysSo) {
  zel::test::HostProcess host({"--max-layers", "0"});
  ASSERT_TRUE(host.start()) << host.log();
  ProgramRun demo({ZEL_DEMO_PATH, "--host", host.socket_path(), "--seconds", "0.5"},
                  {"DISPLAY=", "WAYLAND_DISPLAY="});
  ASSERT_EQ(demo.finish(20), 0) << demo.output();
  std::smatch summary;
  ASSERT_TRUE(std::regex_search(demo.output(), summary,
                                std::regex(R"(done: (\d+) frames drawn and posted .*, composed on the ([^\n]+)\n)")))
      << demo.output();
  EXPECT_GT(std::stol(summary[1]), 0);
  EXPECT_EQ(summary[2], "guest (the host took no layers)");
  EXPECT_EQ(host.log().find("compose refused"), std::string::npos) << "a list was sent\n" << host.log();
}

// No recorded frame shows a half-drawn window: in every row of a window the
// bar starts at one column (a torn frame has a band of rows where it still
// stands at its place of a frame before).
TEST(DemoTest, ARecordingShowsNoTornWindow) {
#ifdef ZEL_SANITIZED
  // A sanitized host reads a presented frame so slowly, on a busy machine,
  // that the compositor's framebuffers come round again while it reads one:
  // what this test would see there is that, not a client's half-drawn window.
  GTEST_SKIP() << "the host's frame reading is too slow under the sanitizers for this test";
#endif
  const std::string dir = temporary_directory();
  // Small and in VP9, so that a busy two-core machine keeps up with it.
  const std::string recording = dir + "/run.webm";
  ProgramRun demo({ZEL_DEMO_PATH, "--no-window", "--seconds", "2", "--size", "640x360", "--output",
                   dir + "/frame.png", "--record", recording});
  ASSERT_EQ(demo.finish(60), 0) << demo.output();
  const std::vector<Window> windows = windows_in(demo.output());
  ASSERT_EQ(windows.size(), 3u) << demo.output();
  FILE* frames = popen(("ffmpeg -v error -i '" + recording + "' -f rawvideo -pix_fmt rgb24 -").c_str(), "r");
  ASSERT_NE(frames, nullptr);
  constexpr int kWidth = 640, kHeight = 360;
  std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
  // The bar is near white in every channel; the box is the only yellow; a
  // codec's blur moves an edge by at most a column.
  const auto bar = [&](int x, int y) {
    const uint8_t* p = &rgb[(size_t(y) * kWidth + x) * 3];
    return std::min({p[0], p[1], p[2]}) > 160;
  };
  const auto box = [&](int x, int y) {
    const uint8_t* p = &rgb[(size_t(y) * kWidth + x) * 3];
    return p[0] > 180 && p[1] > 140 && p[2] < 110;
  };
  int count = 0, torn = 0;
  std::string first_torn;
  while (std::fread(rgb.data(), 1, rgb.size(), frames) == rgb.size()) {
    ++count;
    for (const Window& w : windows) {
      // The bar's first column in each row clear of the box (and of the
      // box's blurred edges).
      std::vector<int> box_rows;
      for (int y = w.y; y < w.y + w.h; ++y)
        for (int x = w.x; x < w.x + w.w; ++x)
          if (box(x, y)) {
            box_rows.push_back(y);
            break;
          }
      const auto near_box = [&](int y) {
        for (int row : box_rows)
          if (std::abs(row - y) <= 3) return true;
        return false;
      };
      std::vector<std::pair<int, int>> edges;  // row, column
      std::map<int, int> rows_at;
      for (int y = w.y + std::min(w.h / 4, 24) + 2; y < w.y + w.h - 2; ++y) {
        if (near_box(y)) continue;
        int edge = w.x;
        while (edge < w.x + w.w && !bar(edge, y)) ++edge;
        edges.push_back({y, edge});
        ++rows_at[edge];
      }
      if (edges.empty()) continue;
      int usual = edges.front().second;
      for (const auto& [edge, rows] : rows_at)
        if (rows > rows_at[usual]) usual = edge;
      // A tear is a band of rows where the bar stands elsewhere; a lone row
      // off by a column or two is the codec's.
      int band = 0, widest = 0, band_at = 0;
      for (const auto& [y, edge] : edges) {
        band = std::abs(edge - usual) >= 2 ? band + 1 : 0;
        if (band > widest) {
          widest = band;
          band_at = y;
        }
      }
      if (widest >= 4 && torn++ == 0)
        first_torn = "frame " + std::to_string(count) + ", client " + std::to_string(w.index) + ": " +
                     std::to_string(widest) + " rows up to row " + std::to_string(band_at) +
                     " have the bar away from column " + std::to_string(usual);
    }
  }
  pclose(frames);
  EXPECT_GT(count, 60) << "the recording has frames";
  EXPECT_EQ(torn, 0) << first_torn;
  std::system(("rm -rf '" + dir + "'").c_str());
}

// With --display auto the same demo is shown: the host's display takes the
// size of the demo's screen.
TEST(DemoTest, ADisplayThatFollowsTheFirstGuestShowsAScreenOfAnySize) {
  zel::test::HostProcess host({"--display", "auto", "--snapshot", "{dir}/shot.png"});
  ASSERT_TRUE(host.start());
  ProgramRun demo({ZEL_DEMO_PATH, "--host", host.socket_path(), "--size", "800x600", "--seconds", "0.5"},
                  {"DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_EQ(demo.finish(20), 0) << demo.output();
  EXPECT_EQ(host.stop(), 0);
  EXPECT_NE(host.log().find("s screen: 800x600"), std::string::npos) << host.log();
  EXPECT_EQ(host.log().find("draws a 800x600 screen"), std::string::npos) << host.log();
  const zel::test::Image shot = zel::test::read_png(host.directory() + "/shot.png");
  EXPECT_EQ(shot.width, 800u);
  EXPECT_EQ(shot.height, 600u);
}

// A host whose output cannot start says why in one line of the demo's, and
// no guest of the demo ever reaches it.
TEST(DemoTest, AHostThatCannotStartIsReportedInOneLine) {
  const std::string dir = temporary_directory();
  const TakenPort taken;
  ASSERT_FALSE(taken.port.empty());
  const std::string port = taken.port;
  const struct {
    std::vector<std::string> arguments;
    std::string says;
  } cases[] = {
      {{"--vnc", port}, "zel-demo: the host renderer did not start: cannot start: vnc: cannot listen on 127.0.0.1:" + port +
                            " for VNC viewers (--vnc): Address already in use"},
      {{"--web", port}, "zel-demo: the host renderer did not start: cannot start: web: cannot listen on 127.0.0.1:" + port +
                            " for the browser view (--web): Address already in use"},
      {{"--record", dir + "/missing/run.webm"}, "zel-demo: the host renderer did not start: cannot start: recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    std::vector<std::string> argv = {ZEL_DEMO_PATH, "--no-window", "--seconds", "5", "--output",
                                     dir + "/frame.png"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ProgramRun demo(argv);
    EXPECT_EQ(demo.finish(20), 1) << demo.output();
    EXPECT_NE(demo.output().find(c.says), std::string::npos) << demo.output();
    EXPECT_EQ(std::count(demo.output().begin(), demo.output().end(), '\n'), 1) << demo.output();
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

// The installer puts a new build in place while the installed host runs
// (a copy over it would fail, "Text file busy"), the running host serves on,
// and the new binary takes its place with --replace.
TEST(HostInstallTest, UpgradesTheBinaryUnderARunningHost) {
  const std::string dir = temporary_directory();
  const std::vector<std::string> env = {"ZEL_INSTALL_BIN=" + dir + "/bin", "ZEL_INSTALL_UNITS=" + dir + "/units"};
  ProgramRun first({ZEL_SOURCE_DIR "/scripts/install-host.sh", ZEL_HOST_PATH}, env);
  ASSERT_EQ(first.finish(20), 0) << first.output();
  const std::string installed = dir + "/bin/zel-host";
  for (const std::string& file : {installed, dir + "/units/zel-host.socket", dir + "/units/zel-host.service"})
    EXPECT_TRUE(exists(file)) << file;
  ProgramRun host({installed, "--socket", dir + "/host.sock"});
  ASSERT_TRUE(host.wait_for("listening on", 10)) << host.output();

  ProgramRun upgrade({ZEL_SOURCE_DIR "/scripts/install-host.sh", ZEL_HOST_PATH}, env);
  EXPECT_EQ(upgrade.finish(20), 0) << upgrade.output();
  EXPECT_TRUE(zel::test::accepts_connections(dir + "/host.sock")) << "the running host serves on";
  ProgramRun next({installed, "--socket", dir + "/host.sock", "--replace"});
  EXPECT_TRUE(next.wait_for("listening on", 10)) << next.output();
  EXPECT_EQ(host.finish(20), 0) << host.output();
  kill(next.pid(), SIGTERM);
  EXPECT_EQ(next.finish(20), 0) << next.output();
  std::system(("rm -rf '" + dir + "'").c_str());
}

// The status line comes every few seconds when asked, without a signal.
TEST(HostStartTest, TheStatusLineComesEverySoOften) {
  const std::string dir = temporary_directory();
  ProgramRun host({ZEL_HOST_PATH, "--socket", dir + "/host.sock", "--status-every", "1"});
  ASSERT_TRUE(host.wait_for("listening on", 10)) << host.output();
  EXPECT_TRUE(host.wait_for("status: frames 0", 3)) << host.output();
  kill(host.pid(), SIGTERM);
  host.finish(10);
  std::system(("rm -rf '" + dir + "'").c_str());
}

// The host's socket appears only once every output has started.
TEST(HostStartTest, NoSocketBeforeTheOutputsHaveStarted) {
  const std::string dir = temporary_directory();
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
  ProgramRun host({ZEL_HOST_PATH, "--socket", dir + "/host.sock", "--record", dir + "/missing/run.webm"});
  EXPECT_EQ(host.finish(20), 1) << host.output();
  EXPECT_NE(host.output().find("cannot start: recording"), std::string::npos) << host.output();
  alignas(inotify_event) char events[4096];
  const ssize_t got = read(watch, events, sizeof events);
  for (ssize_t at = 0; at < got;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    EXPECT_STRNE(event->len > 0 ? event->name : "", "host.sock") << "a guest could have connected";
    at += sizeof(inotify_event) + event->len;
  }
  close(watch);
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(InspectTest, WalksTheBuiltModuleThroughEveryFormat) {
  zel::test::HostProcess host;
  ASSERT_TRUE(host.start());
  ProgramRun inspect({ZEL_INSPECT_PATH, "--file", ZEL_MODULE_DIR "/gralloc.cvn.so", "--host", host.socket_path()},
                     {"LD_PRELOAD=" ZEL_VFB_LIBRARY, kAsanAcceptsPreload, "ZEL_HOST_SOCKET=/nonexistent/sock"});
  ASSERT_EQ(inspect.finish(20), 0) << inspect.output();
  const std::string& out = inspect.output();
  for (const char* expected :
       {"tag                 0x48574d54", "id                  \"gralloc\"",
        "name                \"Graphics Memory Allocator Module\"", "author              \"Corvane Inc.\"",
        "width 1280, height 720, stride 1280, format 1", "setUpdateRect null",
        "format 4 (RGB_565), 64x32", "usage 0x33, bpp 2, glFormat 0x1907, glType 0x8363, 64x32, rowBytes 128",
        "all steps passed"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  std::size_t freed = 0;
  for (std::size_t at = out.find("free: done"); at != std::string::npos; at = out.find("free: done", at + 1))
    ++freed;
  EXPECT_EQ(freed, 5u);
}

TEST(InspectTest, NamesTheStepThatFails) {
  ProgramRun without_host({ZEL_INSPECT_PATH, "--file", ZEL_MODULE_DIR "/gralloc.cvn.so"},
                   {"LD_PRELOAD=" ZEL_VFB_LIBRARY, kAsanAcceptsPreload, "ZEL_HOST_SOCKET=/nonexistent/host.sock",
                    "ZEL_HOST_TIMEOUT_MS=200"});
  EXPECT_NE(without_host.finish(20), 0);
  EXPECT_NE(without_host.output().find("FAILED: format RGBA_8888: alloc: status -1 (no host buffer)"),
            std::string::npos)
      << without_host.output();

  ProgramRun no_module({ZEL_INSPECT_PATH, "--file", "/nonexistent/gralloc.so"});
  EXPECT_NE(no_module.finish(20), 0);
  EXPECT_NE(no_module.output().find("FAILED: load the module"), std::string::npos) << no_module.output();

  // The search path is named, file by file.
  ProgramRun not_found({ZEL_INSPECT_PATH, "--id", "nothing"},
                       {"ZEL_HW_MODULE_PATH=/nowhere:/elsewhere", "ZEL_HW_MODULE_VARIANTS=cvn"});
  EXPECT_NE(not_found.finish(20), 0);
  EXPECT_NE(not_found.output().find("none of /nowhere/nothing.cvn.so, /elsewhere/nothing.cvn.so"),
            std::string::npos)
      << not_found.output();
}

}  // namespace

namespace {

struct Refusal {
  std::vector<std::string> arguments;
  std::string says;  // part of what the program prints about it
};

// Each program exits 2 on a bad option or value, naming what is wrong and
// printing its usage.
void expect_refused(const char* program, const char* usage, const std::vector<Refusal>& refusals,
                    const std::vector<std::string>& env = {}) {
  for (const Refusal& refusal : refusals) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), refusal.arguments.begin(), refusal.arguments.end());
    std::string shown;
    for (const std::string& a : refusal.arguments) shown += " '" + a + "'";
    ProgramRun run(argv, env);
    EXPECT_EQ(run.finish(20), 2) << shown << "\n" << run.output();
    EXPECT_NE(run.output().find(refusal.says), std::string::npos) << shown << "\n" << run.output();
    EXPECT_NE(run.output().find(usage), std::string::npos) << shown << "\n" << run.output();
  }
}

// A host started in `dir` with each case's options stops at start with exit
// status 1 and says so; `named` picks the argument that names the case.
template <size_t kCount>
void expect_start_refused(const std::string& dir, const Refusal (&cases)[kCount], size_t named) {
  for (const Refusal& refusal : cases) {
    SCOPED_TRACE(refusal.arguments[named]);
    std::vector<std::string> argv = {ZEL_HOST_PATH, "--socket", dir + "/host.sock"};
    argv.insert(argv.end(), refusal.arguments.begin(), refusal.arguments.end());
    ProgramRun host(argv);
    EXPECT_EQ(host.finish(20), 1) << host.output();
    EXPECT_NE(host.output().find(refusal.says), std::string::npos) << host.output();
  }
}

TEST(OptionsTest, TheHostRefusesEachBadOptionWithWhatIsWrongAndItsUsage) {
  expect_refused(ZEL_HOST_PATH, "usage: zel-host",
                 {{{"--bogus"}, "unknown option --bogus"},
                  {{"--inspect=yes"}, "unknown option --inspect=yes"},
                  {{"--socket"}, "--socket needs a value"},
                  {{"--socket", std::string(120, 's')}, "too long"},
                  {{"--socket", ""}, "--socket needs a value"},
                  {{"--display", "12x"}, "--display wants WxH"},
                  {{"--display", "0x10"}, "--display wants WxH"},
                  {{"--display", "+640x480"}, "--display wants WxH"},
                  {{"--max-buffer-bytes", "lots"}, "--max-buffer-bytes wants a number"},
                  {{"--max-connections", "0"}, "--max-connections wants a count from 1"},
                  {{"--max-buffers-per-connection", "-5"}, "--max-buffers-per-connection wants a count"},
                  {{"--max-buffer-files", "99999999999"}, "--max-buffer-files wants a count"},
                  {{"--max-connection-bytes"}, "--max-connection-bytes wants a number of bytes"},
                  {{"--max-layers", "33"}, "--max-layers wants a count from 0 to 32"},
                  {{"--gl-transport", "-3"}, "--gl-transport wants a number"},
                  {{"--status-every", "0"}, "--status-every wants a number of seconds"},
                  {{"--snapshot", ""}, "--snapshot needs a value"},
                  {{"--frames-dir"}, "--frames-dir needs a value"},
                  {{"--frames-dir", "/tmp/f", "--every", "-1"}, "--every -1: wants a number above 0"},
                  {{"--every", "0"}, "--every 0: wants a number above 0"},
                  {{"--every", "5"}, "--every is for --frames-dir"},
                  {{"--max-buffer-bytes", "1GB"}, "--max-buffer-bytes wants a number of bytes from 1, such as"},
                  {{"--max-buffer-bytes", "1.5G"}, "--max-buffer-bytes wants a number of bytes"},
                  {{"--max-buffer-bytes", "99999999999T"}, "--max-buffer-bytes wants a number of bytes"},
                  {{"--refresh", "0"}, "--refresh 0: wants a rate from 1 to 240 Hz"},
                  {{"--refresh", "60Hz"}, "--refresh 60Hz: wants a rate"},
                  {{"--window", "--window-scale", "9"}, "--window-scale 9: wants a scale from 0.25 to 8"},
                  {{"--window", "--window-scale", "-1.5"}, "--window-scale -1.5: wants a scale"},
                  {{"--window", "--window-scale", "1e0"}, "--window-scale 1e0: wants a scale"},
                  {{"--window-title", "mine"}, "are for --window"},
                  {{"--window-scale", "2"}, "are for --window"},
                  {{"--exit-on-close"}, "are for --window"},
                  {{"--vnc", "99999"}, "--vnc 99999: wants [ADDR:]PORT"},
                  {{"--vnc", "host:5900"}, "--vnc host:5900: wants [ADDR:]PORT"},
                  {{"--vnc", "0.0.0.0:5900"}, "is not a loopback address"},
                  {{"--vnc-password-file", "/tmp/p"}, "--vnc-password-file is for --vnc and --web"},
                  {{"--web", "0.0.0.0:5900"}, "--web 0.0.0.0 is not a loopback address"},
                  {{"--web", "localhost:http"}, "--web localhost:http: wants [ADDR:]PORT"},
                  {{"--web", "5900", "--vnc", "5900"}, "want ports of their own"},
                  {{"--record", "run.avi"}, "wants a file ending in .mp4 (H.264) or .webm (VP9)"},
                  {{"--trace"}, "--trace needs a value"}});
}

TEST(OptionsTest, TheInspectorRefusesEachBadOptionWithWhatIsWrongAndItsUsage) {
  expect_refused(ZEL_INSPECT_PATH, "usage: zel-inspect",
                 {{{"--bogus"}, "zel-inspect: unknown option --bogus"},
                  {{"--host"}, "zel-inspect: --host needs a value"},
                  {{"--file", ""}, "zel-inspect: --file needs a value"}});
}

// Every program answers --help with its usage and --version with its
// version, on stdout, exiting 0; the host's help leaves out its test-only options.
TEST(OptionsTest, EveryProgramHasHelpAndVersion) {
  const struct {
    const char* path;
    const char* name;
  } programs[] = {{ZEL_HOST_PATH, "zel-host"}, {ZEL_DEMO_PATH, "zel-demo"}, {ZEL_INSPECT_PATH, "zel-inspect"}};
  for (const auto& program : programs) {
    SCOPED_TRACE(program.name);
    ProgramRun help({program.path, "--help"});
    EXPECT_EQ(help.finish(20), 0) << help.output();
    EXPECT_EQ(help.output().rfind("usage: " + std::string(program.name), 0), 0u) << help.output();
    ProgramRun version({program.path, "--version"});
    EXPECT_EQ(version.finish(20), 0) << version.output();
    EXPECT_TRUE(std::regex_match(version.output(), std::regex(std::string(program.name) + R"( \d+\.\d+\.\d+\n)")))
        << version.output();
  }
  ProgramRun help({ZEL_HOST_PATH, "--help"});
  help.finish(20);
  for (const char* test_only : {"--inspect", "--without-passrights"})
    EXPECT_EQ(help.output().find(test_only), std::string::npos) << test_only;
}

// What a program says about a display it cannot use names that display, in
// lines of its own.
TEST(OptionsTest, AWindowThatCannotOpenIsExplainedInTheHostsOwnLines) {
  const std::string dir = temporary_directory();
  const struct {
    std::vector<std::string> env;
    const char* says;
  } cases[] = {
      {{"DISPLAY=:7799", "WAYLAND_DISPLAY="}, "no window can be opened on DISPLAY=:7799"},
      {{"DISPLAY=", "WAYLAND_DISPLAY="}, "DISPLAY or WAYLAND_DISPLAY is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env[0]);
    ProgramRun host({ZEL_HOST_PATH, "--socket", dir + "/host.sock", "--window"}, c.env);
    EXPECT_EQ(host.finish(20), 1) << host.output();
    EXPECT_NE(host.output().find(c.says), std::string::npos) << host.output();
    // Every line the host's own (the leak checker's report after them aside).
    const std::string lines = host.output().substr(0, host.output().find("-----"));
    EXPECT_TRUE(std::regex_match(lines, std::regex("([-0-9T:.]+Z zel-host: [^\n]*\n)+"))) << host.output();
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

// An output path that cannot be written is refused at start, in one line,
// not found out at every frame or at exit.
TEST(OptionsTest, TheHostRefusesUnusableOutputPathsAtStart) {
  const std::string dir = temporary_directory();
  const std::string file = dir + "/a-file";
  std::fclose(std::fopen(file.c_str(), "w"));
  const Refusal cases[] = {
      {{"--frames-dir", file}, "cannot start: frames folder: " + std::string(file) + ": it is not a folder"},
      {{"--snapshot", dir + "/missing/frame.png"}, "cannot start: snapshot: " + dir + "/missing: No such file"},
      {{"--snapshot", file + "/frame.png"}, "is not a folder"},
  };
  expect_start_refused(dir, cases, 1);
  std::system(("rm -rf '" + dir + "'").c_str());
}

// A port the host cannot listen on is named with its option and the reason.
TEST(HostStartTest, APortTakenIsNamedWithItsOptionAndTheReason) {
  const std::string dir = temporary_directory();
  const TakenPort taken;
  ASSERT_FALSE(taken.port.empty());
  const std::string port = taken.port;
  const Refusal cases[] = {
      {{"--metrics", port}, "cannot start: metrics: cannot listen on 127.0.0.1:" + port +
                                " (--metrics): Address already in use"},
      {{"--web", port}, "cannot start: web: cannot listen on 127.0.0.1:" + port +
                            " for the browser view (--web): Address already in use"},
  };
  expect_start_refused(dir, cases, 0);
  std::system(("rm -rf '" + dir + "'").c_str());
}

// Byte budgets are read as --help prints their defaults.
TEST(HostStartTest, ByteCountsTakeTheUnitsTheHelpPrints) {
  const std::string dir = temporary_directory();
  for (const char* bytes : {"1073741824", "1G", "1GiB", "1048576K"}) {
    SCOPED_TRACE(bytes);
    ProgramRun host({ZEL_HOST_PATH, "--socket", dir + "/host.sock", "--max-buffer-bytes", bytes,
                     "--max-connection-bytes", "512MiB"});
    EXPECT_TRUE(host.wait_for("listening on", 10)) << host.output();
    EXPECT_NE(host.output().find("buffer memory 1073741824 bytes (536870912 per connection"), std::string::npos)
        << host.output();
    kill(host.pid(), SIGTERM);
    host.finish(10);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(OptionsTest, TheDemoRefusesEachBadOptionWithWhatIsWrongAndItsUsage) {
  expect_refused(ZEL_DEMO_PATH, "usage: zel-demo",
                 {{{"--bogus"}, "unknown option --bogus"},
                  {{"--no-window=1"}, "unknown option --no-window=1"},
                  {{"--clients", "40"}, "--clients 40: wants a number of clients from 1 to 16"},
                  {{"--clients", "0"}, "--clients 0: wants a number of clients"},
                  {{"--frames", "-1"}, "--frames -1: wants a number of frames"},
                  {{"--seconds", "0"}, "--seconds 0: wants a number of seconds above 0"},
                  {{"--seconds", "soon"}, "--seconds soon: wants a number of seconds"},
                  {{"--size", "12x"}, "--size 12x: wants WxH"},
                  {{"--size", "8x8"}, "--size 8x8: wants WxH with sides from 16 to 8192"},
                  {{"--host"}, "--host needs a value"},
                  {{"--composition", "gpu"}, "--composition gpu: wants host or guest"},
                  {{"--output", ""}, "--output needs a value"},
                  {{"--trace"}, "--trace needs a value"},
                  {{"--vnc", "5900", "--host", "/tmp/h.sock"}, "for the demo's own host"},
                  {{"--refresh", "30", "--host", "/tmp/h.sock"}, "for the demo's own host"},
                  {{"--refresh"}, "--refresh needs a value"},
                  {{"--no-window", "--window-scale", "9"}, "--window-scale 9: wants a scale from 0.25 to 8"}});
  // A value only the host can judge is refused by the host, and the demo exits as it did.
  expect_refused(ZEL_DEMO_PATH, "usage: zel-demo",
                 {{{"--no-window", "--record", "run.avi", "--seconds", "0.1"}, "wants a file ending in .mp4"},
                  {{"--no-window", "--vnc", "0.0.0.0:5900", "--seconds", "0.1"}, "is not a loopback address"},
                  {{"--no-window", "--refresh", "500", "--seconds", "0.1"}, "--refresh 500: wants a rate"}});
  // With only the demo's own usage: the host's would name options the demo has not.
  ProgramRun vnc({ZEL_DEMO_PATH, "--no-window", "--vnc", "0.0.0.0:5900"});
  EXPECT_EQ(vnc.finish(20), 2);
  EXPECT_EQ(vnc.output().find("usage: zel-host"), std::string::npos) << vnc.output();
}

}  // namespace
