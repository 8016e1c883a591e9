// zel-host's live outputs against real counterparts: the window read back
// from a real X server (Xvfb), the VNC display through a real VNC client,
// the recording through ffprobe and ffmpeg's decoder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_process.h"
#include "png_reader.h"
#include "raw_client.h"
#include "x_server.h"

namespace {

using zel::test::eventually;
using zel::test::HostProcess;
using zel::test::RawClient;
using zel::test::XServer;
namespace wire = zel::wire;
using Bytes = std::vector<uint8_t>;

bool tool_exists(const char* name) {
  return std::system(("command -v " + std::string(name) + " > /dev/null 2>&1").c_str()) == 0;
}

// A picture in which neighbouring pixels differ in every channel, so that a
// shifted, scaled or reordered copy cannot pass for it.
Bytes pattern_rgb(int width, int height, int phase = 0) {
  Bytes rgb;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      rgb.push_back(static_cast<uint8_t>(x * 7 + phase));
      rgb.push_back(static_cast<uint8_t>(y * 11 + 3 * phase));
      rgb.push_back(static_cast<uint8_t>((x ^ y) * 5 + 40));
    }
  return rgb;
}

// A guest of its own that presents RGB pictures on the host's display.
class Presenter {
 public:
  Presenter(const HostProcess& host, int width, int height) : width_(width), height_(height) {
    if (!client_.open(host.socket_path())) return;
    id_ = client_.create(width, height, wire::kGlRgb, wire::kGlUnsignedByte);
  }
  bool present(const Bytes& rgb) {
    size_t length = 0;
    unsigned char* pixels = id_ != 0 ? client_.map(id_, length) : nullptr;
    if (pixels == nullptr) return false;
    std::memcpy(pixels, rgb.data(), rgb.size());
    munmap(pixels, length);
    return client_.update(id_, 0, 0, width_, height_, wire::kGlRgb, wire::kGlUnsignedByte, rgb.size()) == 0 &&
           client_.post_and_wait() == 0;
  }

 private:
  RawClient client_;
  int width_, height_;
  uint64_t id_ = 0;
};

Bytes scaled(const Bytes& rgb, int width, int height, int scale) {
  Bytes out;
  for (int y = 0; y < height * scale; ++y)
    for (int x = 0; x < width * scale; ++x)
      out.insert(out.end(), rgb.begin() + (size_t(y / scale) * width + x / scale) * 3,
                 rgb.begin() + (size_t(y / scale) * width + x / scale) * 3 + 3);
  return out;
}

// --- The window ---

TEST(Window, ShowsThePresentedFrameExactlyAtEachScale) {
  XServer x;
  if (!x.available()) GTEST_SKIP() << "Xvfb cannot be started (is the xvfb package installed?)";
  setenv("DISPLAY", x.display().c_str(), 1);
  constexpr int kWidth = 48, kHeight = 30;
  for (const int scale : {1, 3}) {
    HostProcess host({"--display", "48x30", "--window", "--window-scale", std::to_string(scale)});
    ASSERT_TRUE(host.start()) << host.log();
    Presenter guest(host, kWidth, kHeight);
    for (const int phase : {0, 1}) {  // a second frame replaces the first
      const Bytes frame = pattern_rgb(kWidth, kHeight, phase);
      ASSERT_TRUE(guest.present(frame));
      const Bytes expected = scaled(frame, kWidth, kHeight, scale);
      zel::test::Capture shown;
      EXPECT_TRUE(eventually([&] { return (shown = x.capture("zel-host")).rgb == expected; }))
          << "scale " << scale << ": window " << shown.width << "x" << shown.height;
    }
    // The title names the size and the guests once a second has gone by.
    EXPECT_TRUE(eventually([&] { return x.has_window("zel-host: 48x30, "); }, 4.0));
  }
}

TEST(Window, ClosingItStopsTheHostOnlyWithExitOnClose) {
  XServer x;
  if (!x.available()) GTEST_SKIP() << "Xvfb cannot be started (is the xvfb package installed?)";
  setenv("DISPLAY", x.display().c_str(), 1);
  for (const bool exit_on_close : {false, true}) {
    std::vector<std::string> options = {"--display", "16x16", "--window"};
    if (exit_on_close) options.push_back("--exit-on-close");
    HostProcess host(options);
    ASSERT_TRUE(host.start()) << host.log();
    ASSERT_TRUE(eventually([&] { return x.has_window("zel-host"); }));
    ASSERT_TRUE(x.close_window("zel-host"));
    ASSERT_TRUE(eventually([&] { return !x.has_window("zel-host"); }));
    if (exit_on_close) {
      int status = 0;
      EXPECT_TRUE(eventually([&] { return waitpid(host.pid(), &status, WNOHANG) == host.pid(); }));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.log();
    } else {
      Presenter guest(host, 16, 16);
      EXPECT_TRUE(guest.present(pattern_rgb(16, 16))) << "the host goes on serving";
      EXPECT_EQ(host.stop(), 0);
    }
  }
}

TEST(Window, WithoutADisplayTheHostRefusesToStartAndSaysWhy) {
  const char* saved = std::getenv("DISPLAY");
  const std::string kept = saved != nullptr ? saved : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  HostProcess host({"--window"});
  EXPECT_FALSE(host.start());
  EXPECT_NE(host.log().find("window: no window can be opened"), std::string::npos) << host.log();
  if (saved != nullptr) setenv("DISPLAY", kept.c_str(), 1);
}

}  // namespace
