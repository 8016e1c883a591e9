// zel-demo and zel-inspect as a person runs them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
    if (pid_ > 0 && status_ == kRunning) {
      kill(-pid_, SIGKILL);
      finish(5);
    }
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
                                std::regex(R"(done: (\d+) frames presented in ([\d.]+) s, ([\d.]+) frames per second, ([\d.]+) MB uploaded)")))
      << out;
  EXPECT_GT(std::stol(summary[1]), 0);
  EXPECT_GT(std::stod(summary[4]), 0);
  EXPECT_NE(out.find("last frame: " + png), std::string::npos) << out;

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

TEST(DemoTest, WithADisplayItShowsAWindowAndNamesTheFilesItsHostWrote) {
  zel::test::XServer x;
  if (!x.available()) GTEST_SKIP() << "Xvfb cannot be started (is the xvfb package installed?)";
  const std::string dir = temporary_directory();
  const std::string recording = dir + "/run.webm", timeline = dir + "/timeline.json";
  ProgramRun demo({ZEL_DEMO_PATH, "--seconds", "2", "--clients", "2", "--output", dir + "/frame.png",
                   "--record", recording, "--trace", timeline},
                  {"DISPLAY=" + x.display()});
  ASSERT_TRUE(demo.wait_for("frames per second", 20)) << demo.output();
  EXPECT_TRUE(x.has_window("zel-host")) << "the host's window is open while the demo runs";
  ASSERT_EQ(demo.finish(30), 0) << demo.output();
  for (const std::string& file : {recording, timeline}) EXPECT_TRUE(exists(file)) << file;
  EXPECT_NE(demo.output().find("recording: " + recording), std::string::npos) << demo.output();
  EXPECT_NE(demo.output().find("frame timeline: " + timeline), std::string::npos) << demo.output();
  std::string error;
  EXPECT_TRUE(zel::test::read_strict_json(timeline, error)) << error;
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(DemoTest, InterruptEndsItTheSameWayAndLeavesNothingBehind) {
  for (bool whole_group : {false, true}) {
    SCOPED_TRACE(whole_group ? "Ctrl-C to the whole job" : "SIGINT to zel-demo alone");
    const std::string dir = temporary_directory();
    ProgramRun demo({ZEL_DEMO_PATH, "--seconds", "60", "--output", dir + "/frame.png"});
    ASSERT_TRUE(demo.wait_for("frames per second", 20)) << demo.output();
    std::smatch socket;
    const std::string before = demo.output();
    ASSERT_TRUE(std::regex_search(before, socket, std::regex(R"(listening on (\S+/host\.sock))")))
        << before;
    kill(whole_group ? -demo.pid() : demo.pid(), SIGINT);
    EXPECT_EQ(demo.finish(20), 0) << demo.output();
    EXPECT_NE(demo.output().find("interrupted:"), std::string::npos) << demo.output();
    errno = 0;
    EXPECT_EQ(kill(-demo.pid(), 0), -1) << "a process of the demo is still running";
    EXPECT_EQ(errno, ESRCH);
    const std::string socket_path = socket[1];
    EXPECT_FALSE(exists(socket_path));
    EXPECT_FALSE(exists(socket_path.substr(0, socket_path.rfind('/')))) << "private directory left";
    unlink((dir + "/frame.png").c_str());
    rmdir(dir.c_str());
  }
}

TEST(InspectTest, WalksTheBuiltModuleThroughEveryFormat) {
  zel::test::HostProcess host;
  ASSERT_TRUE(host.start());
  ProgramRun inspect({ZEL_INSPECT_PATH, "--file", ZEL_MODULE_DIR "/gralloc.cvn.so"},
              {"LD_PRELOAD=" ZEL_VFB_LIBRARY, kAsanAcceptsPreload, "ZEL_HOST_SOCKET=" + host.socket_path()});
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
}

}  // namespace

namespace {

struct Refusal {
  std::vector<std::string> arguments;
  const char* says;  // part of what the program prints about it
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

TEST(OptionsTest, TheHostRefusesEachBadOptionWithWhatIsWrongAndItsUsage) {
  expect_refused(ZEL_HOST_PATH, "usage: zel-host",
                 {{{"--bogus"}, "unknown option --bogus"},
                  {{"--inspect=yes"}, "unknown option --inspect=yes"},
                  {{"--socket"}, "--socket needs a value"},
                  {{"--socket", std::string(120, 's')}, "too long"},
                  {{"--display", "12x"}, "--display wants WxH"},
                  {{"--display", "0x10"}, "--display wants WxH"},
                  {{"--display", "+640x480"}, "--display wants WxH"},
                  {{"--max-buffer-bytes", "lots"}, "--max-buffer-bytes wants a number"},
                  {{"--max-connections", "0"}, "--max-connections wants a count from 1"},
                  {{"--max-buffers-per-connection", "-5"}, "--max-buffers-per-connection wants a count"},
                  {{"--max-buffer-files", "99999999999"}, "--max-buffer-files wants a count"},
                  {{"--max-connection-bytes"}, "--max-connection-bytes wants a number of bytes"},
                  {{"--gl-transport", "-3"}, "--gl-transport wants a number"},
                  {{"--snapshot", ""}, "--snapshot needs a value"},
                  {{"--frames-dir"}, "--frames-dir needs a value"},
                  {{"--frames-dir", "/tmp/f", "--every", "-1"}, "--every -1: wants a number above 0"},
                  {{"--every", "0"}, "--every 0: wants a number above 0"},
                  {{"--refresh", "0"}, "--refresh 0: wants a rate from 1 to 240 Hz"},
                  {{"--refresh", "60Hz"}, "--refresh 60Hz: wants a rate"},
                  {{"--window", "--window-scale", "9"}, "--window-scale 9: wants a scale from 1 to 8"},
                  {{"--window-scale", "2"}, "are for --window"},
                  {{"--exit-on-close"}, "are for --window"},
                  {{"--vnc", "99999"}, "--vnc 99999: wants [ADDR:]PORT"},
                  {{"--vnc", "host:5900"}, "--vnc host:5900: wants [ADDR:]PORT"},
                  {{"--vnc", "0.0.0.0:5900"}, "is not a loopback address"},
                  {{"--vnc-password-file", "/tmp/p"}, "--vnc-password-file is for --vnc"},
                  {{"--record", "run.avi"}, "wants a file ending in .mp4 (H.264) or .webm (VP9)"},
                  {{"--trace"}, "--trace needs a value"}});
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
                  {{"--output", ""}, "--output needs a value"},
                  {{"--trace"}, "--trace needs a value"},
                  {{"--vnc", "5900", "--host", "/tmp/h.sock"}, "outputs of the demo's own host"}});
  // A value only the host can judge is refused by the host, and the demo exits as it did.
  expect_refused(ZEL_DEMO_PATH, "usage: zel-host",
                 {{{"--no-window", "--record", "run.avi", "--seconds", "0.1"}, "wants a file ending in .mp4"},
                  {{"--no-window", "--vnc", "0.0.0.0:5900", "--seconds", "0.1"}, "is not a loopback address"}});
}

}  // namespace
