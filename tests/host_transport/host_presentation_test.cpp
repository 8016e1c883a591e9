// zel-host on its own, driven by a hand-written client: what it presents,
// the PNG files it writes, and whom it lets in.
#include <gtest/gtest.h>
#include <signal.h>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_process.h"
#include "png_reader.h"
#include "raw_client.h"
#include "same_pixels.h"
#include "strict_json.h"

namespace {

using zel::test::eventually;
using zel::test::HostProcess;
using zel::test::Image;
using zel::test::RawClient;
using zel::SharedMapping;
namespace wire = zel::wire;

using Bytes = std::vector<uint8_t>;
// These must agree with the "8x4" the fixture passes to --display: the host presents buffers of
// the display's size.
constexpr int kWidth = 8, kHeight = 4;

struct Rect {
  int left, top, width, height;
};

bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// An RGB image of the display's size, every pixel `rgb`.
Bytes solid(const Bytes& rgb) {
  Bytes image;
  for (int i = 0; i < kWidth * kHeight; ++i) image.insert(image.end(), rgb.begin(), rgb.end());
  return image;
}

// Gives each test a host of its own and one connected guest. A test usually fills a buffer through
// draw() or solid_buffer(), posts it, and reads back what the host shows through snapshot().
class Presentation : public ::testing::Test {
 protected:
  Presentation()
      : host_({"--inspect", "--display", "8x4", "--snapshot", "{dir}/latest.png", "--frames-dir",
               "{dir}/frames", "--every", "2"}) {}

  // Starting belongs here and not in the constructor because the ASSERT macros return from the
  // function they stand in, which a constructor does not allow. The host must be up before the
  // client opens its socket.
  void SetUp() override {
    ASSERT_TRUE(host_.start()) << host_.log();
    ASSERT_TRUE(client_.open(host_.socket_path()));
  }

  // Writes `pixel` (bytes per pixel bytes) over `rect` of a buffer of this
  // client, then sends the update.
  int draw(uint64_t id, int buffer_width, Rect rect, uint32_t format, uint32_t type,
           const Bytes& pixel) {
    // A mapping that fails gives 1, so callers can treat it like any refused update: nonzero is
    // failure.
    const SharedMapping mapping = client_.map(id);
    if (!mapping) return 1;
    unsigned char* pixels = mapping.data();
    const size_t bpp = pixel.size();
    // Rows follow each other without padding, so a pixel lies at (y * buffer_width + x) * bpp; in
    // an RGBA buffer 8 wide, x = 1, y = 2 is at byte 68. The rectangle must lie inside the buffer,
    // as nothing here checks it.
    for (int y = rect.top; y < rect.top + rect.height; ++y)
      for (int x = rect.left; x < rect.left + rect.width; ++x)
        std::memcpy(pixels + (size_t(y) * buffer_width + x) * bpp, pixel.data(), bpp);
    // The byte count is that of the rectangle, not of the buffer: one RGB pixel announces 3 bytes.
    return client_.update(id, rect.left, rect.top, rect.width, rect.height, format, type,
                          uint64_t(rect.width) * rect.height * bpp);
  }

  // An id of 0 means failure, whether the buffer could not be made or its first update was
  // refused.
  uint64_t solid_buffer(int width, int height, uint32_t format, uint32_t type, const Bytes& pixel) {
    const uint64_t id = client_.create(width, height, format, type);
    if (id == 0 || draw(id, width, {0, 0, width, height}, format, type, pixel) != 0) return 0;
    return id;
  }

  // Asks for the snapshot and reads it once it is there.
  Image snapshot() {
    const std::string path = host_.directory() + "/latest.png";
    take_snapshot(host_, path);
    return zel::test::read_png(path);
  }

  HostProcess host_;
  RawClient client_;
};

struct ConversionCase {
  const char* name;
  uint32_t format, type;
  Bytes pixel;  // as stored in the buffer
  Bytes rgb;    // as shown
};

TEST_F(Presentation, EveryFormatIsShownWithItsColours) {
  // The 565 pixels are stored low byte first. {0x10, 0x84} is 0x8410, which is red 16, green 32,
  // blue 16; repeating the top bits below gives 16 * 8 + 4 = 132 and 32 * 4 + 2 = 130. In the last
  // case the top bits are zero, so a value of 1 becomes just 8, 4 and 8.
  const ConversionCase cases[] = {
      {"RGBA 8888, alpha dropped", wire::kGlRgba, wire::kGlUnsignedByte, {10, 200, 30, 0}, {10, 200, 30}},
      {"RGB 888", wire::kGlRgb, wire::kGlUnsignedByte, {1, 2, 250}, {1, 2, 250}},
      {"RGB 565 red", wire::kGlRgb, wire::kGlUnsignedShort565, {0x00, 0xF8}, {255, 0, 0}},
      {"RGB 565 green", wire::kGlRgb, wire::kGlUnsignedShort565, {0xE0, 0x07}, {0, 255, 0}},
      {"RGB 565 blue", wire::kGlRgb, wire::kGlUnsignedShort565, {0x1F, 0x00}, {0, 0, 255}},
      {"RGB 565 mid grey", wire::kGlRgb, wire::kGlUnsignedShort565, {0x10, 0x84}, {132, 130, 132}},
      {"RGB 565 lowest bits", wire::kGlRgb, wire::kGlUnsignedShort565, {0x21, 0x08}, {8, 4, 8}},
  };
  for (const ConversionCase& c : cases) {
    // Buffers of earlier cases stay alive; the new one is shown because it was updated last.
    ASSERT_NE(solid_buffer(kWidth, kHeight, c.format, c.type, c.pixel), 0u) << c.name;
    ASSERT_EQ(client_.post_and_wait(), 0);
    const Image shown = snapshot();
    ASSERT_EQ(shown.width, unsigned(kWidth)) << c.name;
    ASSERT_EQ(shown.height, unsigned(kHeight)) << c.name;
    EXPECT_EQ(shown.rgb, solid(c.rgb)) << c.name;
  }
}

TEST_F(Presentation, PostShowsTheDisplaySizedBufferUpdatedLast) {
  const Bytes red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255};
  const uint64_t first = solid_buffer(kWidth, kHeight, wire::kGlRgb, wire::kGlUnsignedByte, red);
  const uint64_t second = solid_buffer(kWidth, kHeight, wire::kGlRgb, wire::kGlUnsignedByte, green);
  // Blue is updated after green but is only 4x4, so it must not be chosen for the 8x4 display.
  ASSERT_NE(solid_buffer(4, 4, wire::kGlRgb, wire::kGlUnsignedByte, blue), 0u);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(client_.post_and_wait(), 0);
  EXPECT_EQ(snapshot().rgb, solid(green));

  // A partial update makes the first buffer the latest; what it shows is
  // the whole buffer.
  ASSERT_EQ(draw(first, kWidth, {0, 0, 1, 1}, wire::kGlRgb, wire::kGlUnsignedByte, blue), 0);
  ASSERT_EQ(client_.post_and_wait(), 0);
  Bytes expected = solid(red);
  std::memcpy(expected.data(), blue.data(), 3);
  EXPECT_EQ(snapshot().rgb, expected);

  // With no display-sized buffer left, the previous frame stays.
  wire::IdRequest destroy{};
  // Destroying both leaves the 4x4 buffer alone, so the next post has nothing it could show, yet
  // is still answered with success.
  for (uint64_t id : {first, second}) {
    destroy.id = id;
    ASSERT_EQ(client_.call(wire::Type::kDestroy, destroy).status, 0);
  }
  ASSERT_EQ(client_.post_and_wait(), 0);
  EXPECT_EQ(snapshot().rgb, expected);
  const wire::StatsAnswer stats = client_.stats();
  // The third post found no buffer to present, so it counts as a post but not as a frame. The one
  // live buffer is the 4x4 blue one.
  EXPECT_EQ(stats.posts, 3u);
  EXPECT_EQ(stats.frames, 2u);
  EXPECT_EQ(stats.live_buffers, 1u);

  // Every second frame went into the frames folder.
  const std::string second_frame = host_.directory() + "/frames/frame-000002.png";
  ASSERT_TRUE(eventually([&] { return exists(second_frame); }));
  // Checked after frame 2 has appeared, so the absence of frame 1 means that it was skipped and
  // not that it is late.
  EXPECT_FALSE(exists(host_.directory() + "/frames/frame-000001.png"));
  EXPECT_EQ(zel::test::read_png(second_frame).rgb, expected);
}

TEST_F(Presentation, LatestFrameAndStatusAreWrittenAtExit) {
  ASSERT_NE(solid_buffer(kWidth, kHeight, wire::kGlRgba, wire::kGlUnsignedByte, {9, 8, 7, 255}), 0u);
  ASSERT_EQ(client_.post_and_wait(), 0);
  ASSERT_EQ(host_.stop(), 0);
  EXPECT_EQ(zel::test::read_png(host_.directory() + "/latest.png").rgb, solid({9, 8, 7}));
  // One 8x4 RGBA buffer is 8 * 4 * 4 = 128 bytes, uploaded once and still alive, hence the same
  // number twice.
  EXPECT_NE(host_.log().find("status: frames 1 (posts 1), uploads 1 (128 bytes), buffers 1 (128 bytes), "
                             "connections 1"),
            std::string::npos)
      << host_.log();
}

// A read-back that differs says where, not what both begin with.
TEST(SamePixels, AMismatchSaysWhereThePixelsDiffer) {
  // Bytes 1000 and 1003 are changed while the two between them stay equal, so the count of 2
  // differs from the length of the span from first to last.
  std::vector<unsigned char> expected(4096, 0x5a), actual = expected;
  actual[1000] = 0;
  actual[1003] = 1;
  const struct {
    std::vector<unsigned char> actual;
    const char* says;  // empty: the same
  } cases[] = {
      {expected, ""},
      {actual, "the pixels differ in 2 of 4096 bytes, first at byte 1000 (0x00 where 0x5a was expected), "
               "last at byte 1003"},
      {std::vector<unsigned char>(64, 0x5a), "64 bytes read back where 4096 were expected"},
  };
  for (const auto& c : cases) {
    const ::testing::AssertionResult same = zel::test::same_pixels(c.actual, expected);
    EXPECT_EQ(bool(same), c.says[0] == '\0');
    EXPECT_STREQ(same.message(), c.says);
  }
}

TEST(HostStart, SecondHostOnALiveSocketRefusesAndAStaleSocketIsReplaced) {
  HostProcess first;
  ASSERT_TRUE(first.start());
  HostProcess second;
  second.set_socket_path(first.socket_path());
  EXPECT_FALSE(second.start());
  EXPECT_NE(second.log().find("another host (pid " + std::to_string(first.pid()) + ") is listening on " +
                              first.socket_path() + "; to take its place, start this one with --replace"),
            std::string::npos)
      << second.log();

  // SIGKILL cannot be caught, so the host gets no chance to remove its socket. The result of
  // stop() is not checked, since this is no orderly exit.
  first.signal(SIGKILL);  // leaves its socket file behind
  first.stop();
  ASSERT_TRUE(exists(first.socket_path()));
  HostProcess third;
  third.set_socket_path(first.socket_path());
  ASSERT_TRUE(third.start()) << third.log();
  RawClient guest;
  EXPECT_TRUE(guest.open(first.socket_path()));
}

TEST(HostStart, GuestsOfOtherUsersAreRefusedUnlessAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a guest as another user";
  for (const bool allowed : {false, true}) {
    HostProcess host(allowed ? std::vector<std::string>{"--allow-other-users"}
                             : std::vector<std::string>{});
    ASSERT_TRUE(host.start());
    // The directory and the socket are opened to everyone, so that a refusal comes from the host's
    // own check of the user and not from file permissions.
    ASSERT_EQ(chmod(host.directory().c_str(), 0755), 0);
    ASSERT_EQ(chmod(host.socket_path().c_str(), 0777), 0);
    const pid_t child = fork();
    if (child == 0) {
      // The group is changed first, because after setuid the process no longer has the right to do
      // it. The child leaves through _exit so that it runs none of the destructors or test
      // reporting it inherited; 3 marks a failed change of user, apart from 0 for let in and 1 for
      // refused.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      RawClient guest;
      _exit(guest.open(host.socket_path()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), allowed ? 0 : 1);
    // The host's log is written off its serving thread: the line may come a little after.
    const auto refused = [&] { return host.log().find("refusing guest pid") != std::string::npos; };
    if (allowed) EXPECT_FALSE(refused()) << host.log();
    else EXPECT_TRUE(eventually(refused)) << host.log();
  }
}

}  // namespace

namespace {

// Names beginning with a dot are left out, which covers "." and "..". A directory that cannot be
// opened counts as 0, the same as an empty one.
size_t files_in(const std::string& directory) {
  size_t count = 0;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// A frames folder that cannot keep up loses frames, and says how many: every
// presented frame is either a file or counted as dropped.
TEST(FrameOutputs, FramesTheyCannotKeepUpWithAreDroppedAndCounted) {
  HostProcess host({"--display", "640x480", "--frames-dir", "{dir}/frames", "--refresh", "30"});
  ASSERT_TRUE(host.start()) << host.log();
  RawClient client;
  ASSERT_TRUE(client.open(host.socket_path()));
  const uint64_t id = client.create(640, 480, wire::kGlRgba, wire::kGlUnsignedByte);
  ASSERT_NE(id, 0u);
  constexpr int kFrames = 300;
  for (int i = 0; i < kFrames; ++i) {
    // Each round announces a single row, 640 * 4 = 2560 bytes, going round after row 479. The
    // guest's work is small while each PNG still covers the whole picture, so the writer falls
    // behind.
    ASSERT_EQ(client.update(id, 0, i % 480, 640, 1, wire::kGlRgba, wire::kGlUnsignedByte, 640 * 4), 0);
    ASSERT_EQ(client.post_and_wait(), 0);
  }
  ASSERT_EQ(host.stop(), 0);
  const std::string log = host.log();
  const size_t at = log.find("frames dropped by outputs ");
  ASSERT_NE(at, std::string::npos) << log;
  const unsigned long dropped = std::stoul(log.substr(at + std::strlen("frames dropped by outputs ")));
  EXPECT_GT(dropped, 0u) << "300 PNG files of 640x480 cannot be written as fast as posts come";
  // No frame may vanish uncounted: with 180 dropped there must be exactly 120 files.
  EXPECT_EQ(files_in(host.directory() + "/frames") + dropped, size_t{kFrames});
}

}  // namespace

namespace {

// Runs jq over `file`; true when `program` (given `--argjson pid`) holds.
bool jq_holds(const std::string& file, const std::string& program, pid_t pid) {
  // With -e jq exits with 0 only if its last result is neither false nor null. The program is put
  // between single quotes and so must not contain one.
  const std::string command = "jq -e --argjson pid " + std::to_string(pid) + " '" + program + "' '" +
                              file + "' > /dev/null";
  return std::system(command.c_str()) == 0;
}

TEST(FrameOutputs, TimelineShowsEachGuestsMessagesAndEachFramesWork) {
  if (std::system("command -v jq > /dev/null") != 0) GTEST_SKIP() << "jq cannot be found to read the trace";
  HostProcess host({"--display", "8x4", "--trace", "{dir}/trace.json", "--snapshot", "{dir}/latest.png"});
  ASSERT_TRUE(host.start()) << host.log();
  RawClient client;
  ASSERT_TRUE(client.open(host.socket_path()));
  const uint64_t id = client.create(8, 4, wire::kGlRgba, wire::kGlUnsignedByte);
  ASSERT_EQ(client.update(id, 0, 0, 8, 4, wire::kGlRgba, wire::kGlUnsignedByte, 128), 0);
  ASSERT_EQ(client.post_and_wait(), 0);
  ASSERT_EQ(host.stop(), 0);
  const std::string trace = host.directory() + "/trace.json";
  // The span names are compared as a whole list, so an extra, missing or reordered message fails;
  // "hello" comes from opening the connection.
  const struct Check {
    const char* what;
    const char* program;
  } checks[] = {
      {"the guest's track is named with its pid",
       R"(map(select(.ph=="M" and .name=="process_name" and .pid==$pid))[0].args.name | test("pid [0-9]+"))"},
      {"one span per message, on the guest's track",
       R"([.[] | select(.pid==$pid and .ph=="X") | .name] == ["hello","create","update","post"])"},
      {"the update carries its byte count",
       R"(map(select(.pid==$pid and .name=="update"))[0].args.bytes == 128)"},
      {"spans have a start and a duration", R"(all(.[] | select(.ph=="X"); .ts > 0 and .dur >= 0))"},
      {"the frame is presented, converted and written",
       R"((map(select(.name=="present" and .args.frame==1)) | length) == 1 and
          (map(select(.name=="convert")) | length) == 1 and
          (map(select(.name=="write PNG")) | length) == 1)"},
      {"the host's threads are named",
       R"([.[] | select(.name=="thread_name") | .args.name] | contains(["serving","presentation","snapshot"]))"},
  };
  // The guest is this very test process, so its own pid picks out the guest's track.
  for (const Check& check : checks)
    EXPECT_TRUE(jq_holds(trace, check.program, getpid())) << check.what;
  std::string error;
  EXPECT_TRUE(zel::test::read_strict_json(trace, error)) << error;
}

}  // namespace
