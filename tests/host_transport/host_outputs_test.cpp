// zel-host's live outputs against real counterparts: the window read back
// from a real X server (Xvfb), the VNC display through a real VNC client,
// the recording through ffprobe and ffmpeg's decoder.
#include <gtest/gtest.h>
#include <rfb/rfb.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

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

// The shell does the lookup, so the answer depends on this process's PATH. The name is pasted into
// the command without quotes and has to be a plain word.
bool tool_exists(const char* name) {
  return std::system(("command -v " + std::string(name) + " > /dev/null 2>&1").c_str()) == 0;
}

// A picture in which neighbouring pixels differ in every channel, so that a
// shifted, scaled or reordered copy cannot pass for it.
Bytes pattern_rgb(int width, int height, int phase = 0) {
  Bytes rgb;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The casts wrap the sums at 256: at x = 37 and phase 0 red is 259 - 256 = 3. A step of
      // phase moves red by 1 and green by 3 and leaves blue alone, which is enough to tell two
      // frames of the same size apart.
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
    // A constructor has no result to hand back, so a failed open just leaves id_ at 0, and the
    // tests judge the guest by what present() returns.
    if (!client_.open(host.socket_path())) return;
    id_ = client_.create(width, height, wire::kGlRgb, wire::kGlUnsignedByte);
  }
  bool present(const Bytes& rgb) {
    const zel::SharedMapping pixels = client_.map(id_);
    if (!pixels) return false;
    // The copy takes its length from the picture, not from the mapping, so `rgb` must be exactly
    // width * height * 3 bytes; for 48x30 that is 4320. The same number is announced as the size
    // of the update below.
    std::memcpy(pixels.data(), rgb.data(), rgb.size());
    // The update has to come before the post, and a refused update stops the chain, so no post is
    // sent for pixels the host did not accept. True means that both were answered with 0; the
    // outputs may still show the frame a little later, which is why the tests poll them.
    return client_.update(id_, 0, 0, width_, height_, wire::kGlRgb, wire::kGlUnsignedByte, rgb.size()) == 0 &&
           client_.post_and_wait() == 0;
  }

 private:
  RawClient client_;
  int width_, height_;
  uint64_t id_ = 0;
};

// Enlarges by a whole factor without blending: each output pixel takes the source pixel at x /
// scale, y / scale, rounded down. At scale 3 the columns 0 to 2 repeat source column 0, and column
// 3 begins source column 1.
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
  // Declared before the host, the X server is destroyed after it, so the host never loses its
  // display merely because the test is ending.
  XServer x;
  if (!x.available()) GTEST_SKIP() << "Xvfb cannot be started (is the xvfb package installed?)";
  // The host finds its X server through the environment, so this has to be set before start().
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
      // Each try stores its capture in `shown`, so a failure can report the size of the last
      // window seen. The comparison is byte for byte: at scale 3 the window must be 144x90 with
      // every source pixel a 3x3 block.
      EXPECT_TRUE(eventually([&] { return (shown = x.capture("zel-host")).rgb == expected; }))
          << "scale " << scale << ": window " << shown.width << "x" << shown.height;
    }
    // The title names the size and the guests once a second has gone by.
    EXPECT_TRUE(eventually([&] { return x.has_window("zel-host: 48x30, "); }, 4.0));
  }
}

// A fractional scale, a title of one's own, and a window too large for the
// screen (Xvfb's is 1600x1200) made smaller to fit, keeping its shape.
TEST(Window, ScalesByFractionsFitsTheScreenAndTakesItsTitle) {
  XServer x;
  if (!x.available()) GTEST_SKIP() << "Xvfb cannot be started (is the xvfb package installed?)";
  setenv("DISPLAY", x.display().c_str(), 1);
  // The first case is plain scaling: 48 * 1.5 = 72 and 30 * 1.5 = 45. The second asks for
  // 2000x1400; the width needs the stronger reduction (1600 / 2000 = 0.8 against 1200 / 1400 =
  // 0.86), so both sides shrink by 0.8 to 1600x1120.
  const struct {
    std::vector<std::string> options;
    const char* title;
    int width, height;
  } cases[] = {
      {{"--display", "48x30", "--window", "--window-scale", "1.5", "--window-title", "Guest view"},
       "Guest view", 72, 45},
      {{"--display", "1000x700", "--window", "--window-scale", "2"}, "zel-host", 1600, 1120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[1]);
    HostProcess host(c.options);
    ASSERT_TRUE(host.start()) << host.log();
    zel::test::Capture shown;
    // The poll waits for the width alone; the height is then checked on that same capture, so a
    // window of the wrong shape is reported as such and not as a timeout.
    EXPECT_TRUE(eventually([&] { return (shown = x.capture(c.title)).width == c.width; }))
        << shown.width << "x" << shown.height << "\n" << host.log();
    EXPECT_EQ(shown.height, c.height);
    // options[1] is the value given to --display, so the title looked for is, for instance, "Guest
    // view: 48x30, ", whatever size the window itself was given.
    const std::string size = c.options[1] + ", ";
    EXPECT_TRUE(eventually([&] { return x.has_window(std::string(c.title) + ": " + size); }, 4.0))
        << x.title(c.title);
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
      // The host is a child of this process, so waitpid both notices its end and collects its exit
      // status. WNOHANG keeps each try from blocking when the host is still running.
      EXPECT_TRUE(eventually([&] { return waitpid(host.pid(), &status, WNOHANG) == host.pid(); }));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.log();
      EXPECT_NE(host.log().find("window closed; stopping"), std::string::npos) << host.log();
      // Closing the window must be the one reason logged: a host that stopped itself by way of its
      // signal handling would give two.
      EXPECT_EQ(host.log().find("stopping on signal"), std::string::npos) << "a second reason\n" << host.log();
    } else {
      // The guest connects after the window has gone, so this shows that the host still accepts
      // newcomers as well as frames.
      Presenter guest(host, 16, 16);
      EXPECT_TRUE(guest.present(pattern_rgb(16, 16))) << "the host goes on serving";
      EXPECT_EQ(host.stop(), 0);
    }
  }
}

// A window closed by its user opens again on SIGUSR2, with the latest
// frame; a host with no window says so and serves on.
TEST(Window, AClosedWindowOpensAgainOnSigusr2) {
  XServer x;
  if (!x.available()) GTEST_SKIP() << "Xvfb cannot be started (is the xvfb package installed?)";
  setenv("DISPLAY", x.display().c_str(), 1);
  HostProcess host({"--display", "16x16", "--window"});
  ASSERT_TRUE(host.start()) << host.log();
  Presenter guest(host, 16, 16);
  const Bytes first = pattern_rgb(16, 16);
  ASSERT_TRUE(guest.present(first));
  // The frame must have been on the window before it is closed; otherwise the check after the
  // signal could not tell a frame shown again from one shown late.
  ASSERT_TRUE(eventually([&] { return x.capture("zel-host").rgb == first; })) << host.log();
  ASSERT_TRUE(x.close_window("zel-host"));
  ASSERT_TRUE(eventually([&] { return !x.has_window("zel-host"); }));
  host.signal(SIGUSR2);
  // Nothing was presented between the closing and the signal, so the picture in the reopened
  // window has to come from what the host kept.
  EXPECT_TRUE(eventually([&] { return x.capture("zel-host").rgb == first; })) << host.log();
  // A second, different picture shows that the reopened window follows new frames and does not
  // merely hold the old one.
  const Bytes next = pattern_rgb(16, 16, 1);
  ASSERT_TRUE(guest.present(next));
  EXPECT_TRUE(eventually([&] { return x.capture("zel-host").rgb == next; })) << host.log();
  EXPECT_EQ(host.stop(), 0) << host.log();

  HostProcess windowless({"--display", "16x16"});
  ASSERT_TRUE(windowless.start()) << windowless.log();
  windowless.signal(SIGUSR2);
  EXPECT_TRUE(eventually([&] { return windowless.log().find("has none (--window)") != std::string::npos; }))
      << windowless.log();
  EXPECT_EQ(windowless.stop(), 0) << windowless.log();
}

TEST(Window, ADisplayThatGoesAwayLeavesTheHostServing) {
  XServer x;
  if (!x.available()) GTEST_SKIP() << "Xvfb cannot be started (is the xvfb package installed?)";
  setenv("DISPLAY", x.display().c_str(), 1);
  HostProcess host({"--display", "16x16", "--window"});
  ASSERT_TRUE(host.start()) << host.log();
  Presenter guest(host, 16, 16);
  ASSERT_TRUE(guest.present(pattern_rgb(16, 16)));
  // Waiting for the window makes sure that the host is using the display when it is taken away
  // below; stopped earlier, the server would test a failed start instead.
  ASSERT_TRUE(eventually([&] { return x.has_window("zel-host"); }));
  x.stop();
  EXPECT_TRUE(eventually([&] { return host.log().find("display went away") != std::string::npos; }))
      << host.log();
  EXPECT_TRUE(guest.present(pattern_rgb(16, 16, 1))) << "the guest is served on";
  EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST(Window, WithoutADisplayTheHostRefusesToStartAndSaysWhy) {
  // The value is copied before the environment is changed, since the pointer from getenv may not
  // survive that. Afterwards `saved` serves just to tell an unset variable from an empty one.
  const char* saved = std::getenv("DISPLAY");
  const std::string kept = saved != nullptr ? saved : "";
  unsetenv("DISPLAY");
  // Both variables go, as either could lead the host to a display it can open.
  unsetenv("WAYLAND_DISPLAY");
  HostProcess host({"--window"});
  EXPECT_FALSE(host.start());
  EXPECT_NE(host.log().find("window: no window can be opened"), std::string::npos) << host.log();
  if (saved != nullptr) setenv("DISPLAY", kept.c_str(), 1);
}

}  // namespace

namespace {

// --- The recording ---

// A picture of smooth gradients, as a desktop mostly is; `flip` makes a
// clearly different one.
Bytes smooth_rgb(int width, int height, bool flip) {
  Bytes rgb;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Both sides must be at least 2, or the division is by zero. The ramps run over the full
      // range: at width 320, x = 0 gives 0 and x = 319 gives 255. Flipping turns red round and
      // makes blue fall from 200 to 73 where it otherwise climbs from 60 to 187; green stays the
      // same.
      const int r = x * 255 / (width - 1), g = y * 255 / (height - 1);
      rgb.push_back(static_cast<uint8_t>(flip ? 255 - r : r));
      rgb.push_back(static_cast<uint8_t>(g));
      rgb.push_back(static_cast<uint8_t>(flip ? 200 - g / 2 : 60 + g / 2));
    }
  return rgb;
}

// Peak signal-to-noise ratio in decibels, higher meaning closer. Pictures of different sizes, or
// empty ones, score 0 and so fail any lower bound; identical ones score 99 in place of infinity.
// If every byte is off by 4 the mean square is 16 and the result about 36 dB; off by 5, about 34
// dB.
double psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double squared = 0;
  for (size_t i = 0; i < a.size(); ++i) squared += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  const double mse = squared / a.size();
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Returns what the command wrote to its standard output. The exit status is dropped and a pipe
// that cannot be opened gives an empty string, so callers have to judge success by the text or by
// the file the command should have made.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[256];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
    pclose(pipe);
  }
  return out;
}

// The monotonic clock is used because the recording test takes differences, which a change of the
// wall clock would spoil.
double seconds_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

struct RecordingCase {
  const char* name;
  const char* file;
  const char* codec;
  int ending;  // a signal, or 0: the last guest leaves a host run with --exit-when-idle
};

TEST(Recording, IsPlayableKeepsRealTimeAndShowsThePresentedFrame) {
  if (!tool_exists("ffprobe") || !tool_exists("ffmpeg"))
    GTEST_SKIP() << "ffprobe and ffmpeg cannot be found (is the ffmpeg package installed?)";
  constexpr int kWidth = 320, kHeight = 240, kRefresh = 10;
  const RecordingCase cases[] = {
      {"H.264, stopped by SIGTERM", "rec.mp4", "h264", SIGTERM},
      {"VP9, stopped by SIGINT", "rec.webm", "vp9", SIGINT},
      {"H.264, the last guest leaves", "rec.mp4", "h264", 0},
  };
  for (const RecordingCase& c : cases) {
    // "{dir}" in an option stands for the host's own directory, the one that host.directory()
    // names when the file is read back below.
    std::vector<std::string> options = {"--display", "320x240", "--refresh", std::to_string(kRefresh),
                                        "--record", std::string("{dir}/") + c.file};
    if (c.ending == 0) options.push_back("--exit-when-idle");
    HostProcess host(options);
    ASSERT_TRUE(host.start()) << host.log();
    // Taken once the host is up, so the recording may already have been running for a moment;
    // `ran` is therefore a lower bound for its length.
    const double start = seconds_now();
    const Bytes last = smooth_rgb(kWidth, kHeight, true);
    {
      // The inner block sets how long the guest lives. In the case without a signal, the guest's
      // destruction at the end of the block is what leaves the host idle and ends it; in the
      // others the signal arrives while the guest is still connected.
      Presenter guest(host, kWidth, kHeight);
      ASSERT_TRUE(guest.present(smooth_rgb(kWidth, kHeight, false)));
      // The pauses give the recording a length worth measuring, about 1.2 seconds in all, and keep
      // the last picture up for several ticks of the 0.1 second refresh.
      usleep(500 * 1000);
      ASSERT_TRUE(guest.present(last));
      usleep(700 * 1000);
      if (c.ending != 0) host.signal(c.ending);
    }
    const double ran = seconds_now() - start;
    int status = 0;
    // The file is probed only after the host has exited, so that whatever it writes on closing is
    // there. Leaving the wait without an exit ends the test, as the status would mean nothing.
    ASSERT_TRUE(eventually([&] { return waitpid(host.pid(), &status, WNOHANG) == host.pid(); }, 10))
        << c.name << "\n" << host.log();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << "\n" << host.log();
    // The recording runs until the host has stopped, which a loaded machine
    // may delay past the signal: real time lies between the two.
    const double stopped = seconds_now() - start;

    const std::string file = host.directory() + "/" + c.file;
    // With these options ffprobe prints bare key=value lines, such as codec_name=h264 and
    // duration=1.300000, which the searches below rely on.
    const std::string probed = run("ffprobe -v error -show_entries stream=codec_name:format=duration "
                                   "-of default=noprint_wrappers=1 '" + file + "'");
    EXPECT_NE(probed.find(std::string("codec_name=") + c.codec), std::string::npos) << c.name << ": " << probed;
    const size_t at = probed.find("duration=");
    ASSERT_NE(at, std::string::npos) << c.name << ": " << probed;
    // The 9 skips the length of "duration="; stod then reads up to the end of the line and ignores
    // the rest.
    const double duration = std::stod(probed.substr(at + 9));
    // Two frame times of slack on each side, 0.2 seconds at 10 frames a second. With `ran` at 1.25
    // and `stopped` at 1.40, a duration from 1.05 to 1.60 passes.
    EXPECT_GE(duration, ran - 2.0 / kRefresh) << c.name;
    EXPECT_LE(duration, stopped + 2.0 / kRefresh) << c.name;

    const std::string decoded = host.directory() + "/last.png";
    // With -update 1 each decoded frame overwrites the same PNG, so what remains is the last frame
    // of the recording.
    run("ffmpeg -v error -i '" + file + "' -update 1 -y '" + decoded + "'");
    const zel::test::Image image = zel::test::read_png(decoded);
    ASSERT_EQ(image.width, unsigned(kWidth)) << c.name;
    // The codecs are lossy, so likeness is measured instead of equality; 35 dB allows a typical
    // error of about 4.5 levels in 255. A recording that ended on the first picture would fall
    // well short.
    EXPECT_GT(psnr(image.rgb, last), 35.0) << c.name;
  }
}

}  // namespace

namespace {

// --- The VNC display ---

// What a real VNC client (vncsnapshot) sees, as RGB; empty when it was refused.
zel::test::Image vnc_snapshot(const std::string& directory, uint16_t port, const std::string& password) {
  std::string options = "-quiet -allowblank -quality 100";
  if (!password.empty()) {
    const std::string file = directory + "/viewer-password";
    // The viewer reads its password from a file in VNC's own stored form, which this library call
    // writes. The casts are there because the function takes plain char pointers.
    rfbEncryptAndStorePasswd(const_cast<char*>(password.c_str()), const_cast<char*>(file.c_str()));
    options += " -passwd '" + file + "'";
  }
  const std::string jpeg = directory + "/seen.jpg", png = directory + "/seen.png";
  // Pictures left by an earlier call in the same directory are removed first, so that a refused
  // connection cannot pass off the previous one's picture as its own.
  unlink(jpeg.c_str());
  unlink(png.c_str());
  // The double colon makes the number a port and not a VNC display number. A viewer that hangs is
  // ended after 10 seconds, and `timeout` then reports failure like a refusal.
  if (std::system(("timeout 10 vncsnapshot " + options + " 127.0.0.1::" + std::to_string(port) + " '" +
                   jpeg + "' > /dev/null 2>&1").c_str()) != 0)
    return {};
  run("ffmpeg -v error -i '" + jpeg + "' -y '" + png + "'");
  return zel::test::read_png(png);
}

// What libvncclient, a real VNC client library, receives: the whole screen
// as RGB over a lossless encoding; empty when it is refused.
zel::test::Image vnc_framebuffer(uint16_t port) {
  zel::test::Image image;
  rfbEnableClientLogging = FALSE;
  // Eight bits per sample, three samples, four bytes per pixel: the frame buffer has a spare byte
  // after each RGB triple, which the copy below leaves out.
  rfbClient* client = rfbGetClient(8, 3, 4);
  // The client owns this string and frees it at clean-up, so the old one is released and the new
  // one must come from the heap too.
  std::free(client->serverHost);
  client->serverHost = strdup("127.0.0.1");
  client->serverPort = port;
  client->appData.encodingsString = "zrle raw";
  client->appData.enableJPEG = FALSE;
  client->appData.useRemoteCursor = FALSE;
  // The callback is a plain C function pointer, so its lambda can capture nothing and the count
  // has to be static. Being static it outlives the call and must be reset for each connection.
  static long covered;  // pixels received since the connection began
  covered = 0;
  client->GotFrameBufferUpdate = [](rfbClient*, int, int, int w, int h) { covered += long(w) * h; };
  if (!rfbInitClient(client, nullptr, nullptr)) return image;  // it frees the client
  const long whole = long(client->width) * client->height;
  // At most 50 waits of 100000 microseconds, about 5 seconds if nothing comes. The loop ends early
  // once the updates add up to the screen's area, 19200 pixels for 160x120, or when a message
  // cannot be handled. Falling short leaves the image empty.
  for (int wait = 0; wait < 50 && covered < whole; ++wait)
    if (WaitForMessage(client, 100000) > 0 && !HandleRFBServerMessage(client)) break;
  if (covered >= whole) {
    image.width = client->width;
    image.height = client->height;
    for (int i = 0; i < client->width * client->height; ++i)
      image.rgb.insert(image.rgb.end(), client->frameBuffer + 4 * i, client->frameBuffer + 4 * i + 3);
  }
  std::free(client->frameBuffer);  // the client's own, which the clean-up leaves to us
  rfbClientCleanup(client);
  return image;
}

TEST(Vnc, AClientLibraryReceivesThePresentedFrameExactly) {
  const uint16_t port = zel::test::free_loopback_port();
  HostProcess host({"--display", "160x120", "--vnc", std::to_string(port)});
  ASSERT_TRUE(host.start()) << host.log();
  Presenter guest(host, 160, 120);
  const Bytes frame = pattern_rgb(160, 120);
  ASSERT_TRUE(guest.present(frame));
  zel::test::Image seen;
  // Each try is a new connection that asks for the whole screen, so an early one that saw the
  // display before the frame does no harm.
  EXPECT_TRUE(eventually([&] { return (seen = vnc_framebuffer(port)).rgb == frame; }))
      << seen.width << "x" << seen.height << "\n" << host.log();
}

TEST(Vnc, AViewerSeesThePresentedFrame) {
  if (!tool_exists("vncsnapshot") || !tool_exists("ffmpeg"))
    GTEST_SKIP() << "vncsnapshot and ffmpeg cannot be found (are the packages installed?)";
  const uint16_t port = zel::test::free_loopback_port();
  HostProcess host({"--display", "160x120", "--vnc", std::to_string(port)});
  ASSERT_TRUE(host.start()) << host.log();
  Presenter guest(host, 160, 120);
  const Bytes frame = smooth_rgb(160, 120, true);
  ASSERT_TRUE(guest.present(frame));
  usleep(100 * 1000);  // a tick of the refresh clock
  const zel::test::Image seen = vnc_snapshot(host.directory(), port, "");
  ASSERT_EQ(seen.width, 160u) << host.log();
  ASSERT_EQ(seen.height, 120u);
  // The viewer's file is a JPEG: equal up to its loss.
  EXPECT_GT(psnr(seen.rgb, frame), 40.0);
  // The other picture must score badly, which shows that the bound above really tells the two
  // apart.
  EXPECT_LT(psnr(seen.rgb, smooth_rgb(160, 120, false)), 20.0);
}

TEST(Vnc, APasswordIsAskedAndAWrongOneRefused) {
  if (!tool_exists("vncsnapshot") || !tool_exists("ffmpeg"))
    GTEST_SKIP() << "vncsnapshot and ffmpeg cannot be found (are the packages installed?)";
  const uint16_t port = zel::test::free_loopback_port();
  HostProcess host({"--display", "64x48", "--vnc", "127.0.0.1:" + std::to_string(port),
                    "--vnc-password-file", "{dir}/password"});
  {
    // The password file has to exist before the host starts. The line break written after the
    // password is not part of it: the viewer gives the password without one and is let in.
    std::FILE* file = std::fopen((host.directory() + "/password").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("s3cret!\n", file);
    std::fclose(file);
  }
  ASSERT_TRUE(host.start()) << host.log();
  // The right one first: after a wrong one the address is held back a while.
  EXPECT_EQ(vnc_snapshot(host.directory(), port, "s3cret!").width, 64u) << host.log();
  EXPECT_EQ(vnc_snapshot(host.directory(), port, "wrong").width, 0u) << "a wrong password is refused";
  EXPECT_EQ(host.log().find("s3cret"), std::string::npos) << "the password is never logged";
}

// The browser view: noVNC's page from the host, the frames over its
// WebSocket, in a real browser (headless Chromium).
TEST(WebView, ABrowserShowsThePresentedFrame) {
  if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/chromedriver", X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import selenium' 2> /dev/null") != 0)
    GTEST_SKIP() << "chromium, chromium-driver or python3-selenium is missing";
  constexpr int kWidth = 320, kHeight = 180;
  const uint16_t port = zel::test::free_loopback_port();
  HostProcess host({"--display", "320x180", "--web", std::to_string(port)});
  ASSERT_TRUE(host.start()) << host.log();
  // Four quarters of their own colour, flat, so that a lossy encoding keeps them.
  const uint8_t quarters[4][3] = {{220, 40, 40}, {40, 190, 70}, {50, 70, 220}, {240, 240, 240}};
  Bytes frame;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // The lower half adds 2 and the right half adds 1, so the quarters count from top left to
      // bottom right: x = 200, y = 100 gives 2 + 1 = 3, the near-white one.
      const uint8_t* colour = quarters[(y >= kHeight / 2) * 2 + (x >= kWidth / 2)];
      frame.insert(frame.end(), colour, colour + 3);
    }
  Presenter guest(host, kWidth, kHeight);
  ASSERT_TRUE(guest.present(frame));
  const std::string canvas = host.directory() + "/canvas.png", page = host.directory() + "/page.png";
  // The macro is a string literal that the compiler joins to its neighbours. The script gets the
  // page's address and then the two files to write, the canvas and the whole page, and must exit
  // with 0.
  const std::string command = "/usr/bin/python3 " ZEL_TEST_SUPPORT_DIR "/browser_view.py http://127.0.0.1:" +
                              std::to_string(port) + "/ " + canvas + " " + page + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << host.log();
  // The page the browser showed, for whoever wants to look at it.
  std::system(("cp " + page + " " ZEL_TEST_OUTPUT_DIR "/web-view.png").c_str());
  const zel::test::Image seen = zel::test::read_png(canvas);
  // The size is settled before any pixel is read, since the offsets below are worked out from the
  // expected width and height.
  ASSERT_EQ(seen.width, unsigned(kWidth));
  ASSERT_EQ(seen.height, unsigned(kHeight));
  for (int quarter = 0; quarter < 4; ++quarter) {
    // The centre of each quarter, as far as possible from the edges where a lossy encoding mixes
    // colours. Quarter 3 gives x = 80 + 160 = 240 and y = 45 + 90 = 135.
    const int x = kWidth / 4 + (quarter % 2) * kWidth / 2, y = kHeight / 4 + (quarter / 2) * kHeight / 2;
    const uint8_t* pixel = &seen.rgb[(size_t(y) * kWidth + x) * 3];
    for (int channel = 0; channel < 3; ++channel)
      EXPECT_NEAR(pixel[channel], quarters[quarter][channel], 24)
          << "quarter " << quarter << " at " << x << "," << y << ", channel " << channel;
  }
  EXPECT_NE(host.log().find("(browser view)"), std::string::npos) << host.log();
  // The browser went without a goodbye, as a closed tab does: that is a viewer leaving.
  EXPECT_TRUE(eventually([&] { return host.log().find("VNC viewer 127.0.0.1 left") != std::string::npos; }))
      << host.log();
  EXPECT_EQ(host.log().find("rfbProcessClientNormalMessage"), std::string::npos) << host.log();
}

// What a raw socket gets at each door: the page's own origin a WebSocket,
// any other origin (or host name), and the VNC port, a 403.
TEST(WebView, OnlyThePagesOwnOriginIsLetIn) {
  const uint16_t web = zel::test::free_loopback_port(), vnc = zel::test::free_loopback_port();
  HostProcess host({"--display", "32x16", "--web", std::to_string(web), "--vnc", std::to_string(vnc)});
  ASSERT_TRUE(host.start()) << host.log();
  const std::string own = "127.0.0.1:" + std::to_string(web);
  // Builds the opening request of a WebSocket with a free choice of Host and Origin. An empty
  // origin sends the Origin header with nothing after it.
  const auto upgrade = [](const std::string& host_name, const std::string& origin) {
    return "GET /websockify HTTP/1.1\r\nHost: " + host_name + "\r\nOrigin: " + origin +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n\r\n";
  };
  // In the case with another name, Host and Origin agree with each other and are still refused:
  // matching the two is not enough, the name must be one the host goes by. The last case sends
  // nothing, because in the VNC protocol the server speaks first.
  const struct {
    const char* what;
    uint16_t port;
    std::string request;
    const char* answer;  // the start of what comes back
  } cases[] = {
      {"the page's own origin", web, upgrade(own, "http://" + own), "HTTP/1.1 101 "},
      {"another site", web, upgrade(own, "http://elsewhere.example"), "HTTP/1.1 403 "},
      {"no origin", web, upgrade(own, ""), "HTTP/1.1 403 "},
      {"another name for the host", web, upgrade("rebound.example:" + std::to_string(web),
                                                 "http://rebound.example:" + std::to_string(web)),
       "HTTP/1.1 403 "},
      {"a WebSocket on the VNC port", vnc, upgrade("127.0.0.1:" + std::to_string(vnc),
                                                   "http://127.0.0.1:" + std::to_string(vnc)),
       "HTTP/1.1 403 "},
      {"the page", web, "GET /vnc_lite.html HTTP/1.1\r\nHost: " + own + "\r\n\r\n", "HTTP/1.1 200 "},
      {"a way out of its folder", web, "GET /../../etc/passwd HTTP/1.1\r\nHost: " + own + "\r\n\r\n",
       "HTTP/1.1 404 "},
      {"a VNC viewer on the VNC port", vnc, "", "RFB 003.008\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(c.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(write(fd, c.request.data(), c.request.size()), ssize_t(c.request.size()));
    // Without a limit a door that stays silent would hang the test; after 5 seconds the read fails
    // and the comparison shows what had come by then.
    const timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char chunk[256];
    // TCP may deliver the answer in pieces, so reading goes on until there is enough to compare,
    // or until the peer closes or the time is up.
    for (ssize_t n; got.size() < std::strlen(c.answer) && (n = read(fd, chunk, sizeof chunk)) > 0;)
      got.append(chunk, size_t(n));
    close(fd);
    EXPECT_EQ(got.substr(0, std::strlen(c.answer)), c.answer) << got;
  }
}

}  // namespace

namespace {

// --- A display that follows the first guest's screen ---

// With --display auto the outputs open at start, before any guest, and
// take the size of the first guest's screen when it is first presented; a
// later guest's screen of another size is named as not shown.
TEST(DisplayAuto, EveryOutputTakesTheFirstGuestsScreen) {
  XServer x;
  if (!x.available()) GTEST_SKIP() << "Xvfb cannot be started (is the xvfb package installed?)";
  setenv("DISPLAY", x.display().c_str(), 1);
  const uint16_t port = zel::test::free_loopback_port();
  HostProcess host({"--display", "auto", "--window", "--vnc", std::to_string(port), "--record",
                    "{dir}/rec.mp4", "--snapshot", "{dir}/shot.png"});
  ASSERT_TRUE(host.start()) << host.log();
  ASSERT_TRUE(eventually([&] { return x.has_window("zel-host"); })) << "opened before any guest";

  constexpr int kWidth = 48, kHeight = 30;
  Presenter guest(host, kWidth, kHeight);
  const Bytes frame = pattern_rgb(kWidth, kHeight);
  ASSERT_TRUE(guest.present(frame));
  zel::test::Capture shown;
  EXPECT_TRUE(eventually([&] { return (shown = x.capture("zel-host")).rgb == frame; }))
      << "window " << shown.width << "x" << shown.height << "\n" << host.log();
  zel::test::Image seen;
  EXPECT_TRUE(eventually([&] { return (seen = vnc_framebuffer(port)).rgb == frame; }))
      << "VNC " << seen.width << "x" << seen.height << "\n" << host.log();

  // The first guest is still connected, so this is a second screen beside it and not a
  // replacement.
  Presenter other(host, 64, 64);
  ASSERT_TRUE(other.present(pattern_rgb(64, 64)));
  EXPECT_TRUE(eventually([&] {
    return host.log().find("draws a 64x64 screen; the display is 48x30") != std::string::npos;
  })) << host.log();
  // The host is stopped before its files are read, so that the recording and the snapshot are
  // finished.
  EXPECT_EQ(host.stop(), 0) << host.log();

  // The snapshot still holds the first guest's picture although the other guest presented after
  // it.
  EXPECT_EQ(zel::test::read_png(host.directory() + "/shot.png").rgb, frame);
  if (tool_exists("ffprobe")) {
    const std::string probed = run("ffprobe -v error -show_entries stream=width,height -of "
                                   "default=noprint_wrappers=1 '" + host.directory() + "/rec.mp4'");
    // Comparing the whole output also requires that the recording has a single stream.
    EXPECT_EQ(probed, "width=48\nheight=30\n");
  }
}

// What must be checked at start still is, with no size known yet.
TEST(DisplayAuto, AnOutputThatCannotStartStillStopsTheStart) {
  const uint16_t port = zel::test::free_loopback_port();
  // This host holds the port, so that the second case below finds it taken.
  HostProcess taken({"--vnc", std::to_string(port)});
  ASSERT_TRUE(taken.start()) << taken.log();
  const struct {
    std::vector<std::string> options;
    std::string said;
  } cases[] = {
      {{"--display", "auto", "--record", "{dir}/missing/rec.mp4"}, "rec.mp4"},
      {{"--display", "auto", "--vnc", std::to_string(port)}, ":" + std::to_string(port)},
  };
  for (const auto& c : cases) {
    // options[3] is the value of the output's own option, the path or the port, which is what sets
    // the two cases apart.
    SCOPED_TRACE(c.options[3]);
    HostProcess host(c.options);
    EXPECT_FALSE(host.start());
    EXPECT_NE(host.log().find(c.said), std::string::npos) << host.log();
  }
}

}  // namespace
