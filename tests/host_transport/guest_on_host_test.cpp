// Guest processes running the module, loaded through the platform's loader
// with the real libzel.so, against a real zel-host process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "client_buffer.h"
#include "host_process.h"
#include "hosted_guest.h"
#include <hardware/gralloc.h>
#include "platform/handle_passing.h"
#include "raw_client.h"
#include "same_pixels.h"

namespace {

using zel::test::eventually;
using zel::test::HostProcess;
using zel::test::RawClient;
using zel::test::same_pixels;
using zel::test::draw;
using zel::test::kCpuUsage;
using zel::test::pattern_byte;
using zel::test::Rect;
namespace wire = zel::wire;

// The cap is 67108864 bytes, which is 64 MiB. CreateBeyondTheMemoryCapFails picks its buffer sizes
// against this number, so the two have to change together.
const std::vector<std::string> kDefaultHostOptions = {"--inspect", "--max-buffer-bytes",
                                                      "67108864"};

buffer_handle_t handle(ZelClientBuffer* buffer) { return zel::test::handle_of(buffer); }

// What the host buffer holds after uploads of `rects` from this process's
// mapping, starting from zero.
std::vector<unsigned char> expected_host_pixels(const ZelClientBuffer* buffer,
                                                const std::vector<Rect>& rects) {
  // The vector starts empty and is moved through the helper once per rectangle, so later
  // rectangles land on top of earlier ones. The pixels come from the mapping as it is at the time
  // of the call: after two draws to one rectangle, only the second pattern is expected.
  std::vector<unsigned char> expected;
  for (const Rect& rect : rects) expected = zel::test::with_rect_uploaded(buffer, rect, std::move(expected));
  // With no rectangles the loop never runs, and the result is a whole image of zeros with no
  // padding between rows. That is how a test states that a host buffer exists but nothing has been
  // uploaded to it.
  if (expected.empty()) expected.assign(size_t(buffer->width) * buffer->bpp * buffer->height, 0);
  return expected;
}

// Fixture shared by the tests below: the base supplies the host process, the module and the
// inspector connection through which results are read back. A derived fixture that passes its own
// options replaces the default list as a whole, memory cap included.
class GuestOnHost : public zel::test::HostedGuestTest {
 protected:
  explicit GuestOnHost(std::vector<std::string> options = kDefaultHostOptions)
      : HostedGuestTest(std::move(options)) {}

  wire::StatsAnswer stats() { return inspector_.stats(); }
  // Posts are not answered, and the inspector's requests travel on another
  // connection: wait until the host has seen `posts` of them.
  wire::StatsAnswer stats_after_posts(uint64_t posts) {
    // The result of the wait is not checked here. If the count is never reached, the last answer
    // read is returned, and the caller's own expectations fail on its numbers. The count runs over
    // the host's whole life, so callers pass a total and not an increase.
    wire::StatsAnswer now{};
    eventually([&] {
      now = stats();
      return now.posts >= posts;
    });
    return now;
  }
};

// --- Pixels, from lock and unlock in the guest into the host buffer ---

struct UploadCase {
  const char* name;
  int format;
  Rect rect;  // a negative width or height counts from the buffer's size
};

// gtest finds this by argument lookup and prints the case's name in failure messages instead of a
// dump of its bytes.
void PrintTo(const UploadCase& c, std::ostream* out) { *out << c.name; }

class Uploads : public GuestOnHost, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(Uploads, ArriveInTheHostBufferByteForByte) {
  // At 37 pixels a row takes 111 bytes in RGB 888 and 74 in RGB 565. Neither is a multiple of
  // four, so a copy that mixed up padded and unpadded rows would shift the image and fail the
  // comparison.
  constexpr int kWidth = 37, kHeight = 31;
  const UploadCase& c = GetParam();
  ZelClientBuffer* buffer = allocate(kWidth, kHeight, c.format);
  ASSERT_NE(buffer, nullptr);
  // A hostId that were cut to 32 bits anywhere on the way would no longer name this buffer, so the
  // read-backs below also cover the width of the id.
  ASSERT_GT(buffer->hostId >> 32, 0u) << "ids use the high word";
  Rect rect = c.rect;
  // A value of -1 stands for the full size: -1 + 37 + 1 = 37. The case {0, 10, -1, 20} therefore
  // becomes 37 pixels wide and keeps its height of 20.
  if (rect.width < 0) rect.width += kWidth + 1;
  if (rect.height < 0) rect.height += kHeight + 1;
  ASSERT_EQ(draw(module_, buffer, rect, 5), 0);
  EXPECT_TRUE(same_pixels(inspector_.read_back(buffer->hostId), expected_host_pixels(buffer, {rect})));

  // A second rectangle lands beside the first; the first stays as it was.
  const std::vector<unsigned char> after_first = inspector_.read_back(buffer->hostId);
  // The last two pixels of the last row: columns 35 and 36 of row 30. In the cases that cover the
  // whole buffer or its right column this overlaps the first rectangle, and the newer pixels must
  // win.
  const Rect corner{kWidth - 2, kHeight - 1, 2, 1};
  ASSERT_EQ(draw(module_, buffer, corner, 9), 0);
  // The expectation starts from what the host held after the first draw, and only the corner's
  // bytes are replaced, so a second upload that touched anything else would show.
  std::vector<unsigned char> expected = after_first;
  const std::vector<unsigned char> corner_only = expected_host_pixels(buffer, {corner});
  const size_t row = size_t(kWidth) * buffer->bpp;
  // For RGB 888 this is 30 * 111 + 35 * 3 = 3435. The six bytes copied from there end at 3441,
  // which is exactly 31 * 111, the end of the image.
  const size_t corner_offset = (kHeight - 1) * row + size_t(kWidth - 2) * buffer->bpp;
  std::memcpy(&expected[corner_offset], &corner_only[corner_offset], 2 * buffer->bpp);
  EXPECT_TRUE(same_pixels(inspector_.read_back(buffer->hostId), expected));
}

// The last argument turns `name` into part of the test's name. gtest accepts only letters, digits
// and underscores there and wants each name to be unique, so new cases are bound by that.
INSTANTIATE_TEST_SUITE_P(
    EachFormat, Uploads,
    ::testing::Values(UploadCase{"Rgba8888Whole", HAL_PIXEL_FORMAT_RGBA_8888, {0, 0, -1, -1}},
                      UploadCase{"Rgba8888Inner", HAL_PIXEL_FORMAT_RGBA_8888, {3, 4, 5, 6}},
                      UploadCase{"Bgra8888Rows", HAL_PIXEL_FORMAT_BGRA_8888, {0, 10, -1, 20}},
                      UploadCase{"Rgb888Whole", HAL_PIXEL_FORMAT_RGB_888, {0, 0, -1, -1}},
                      UploadCase{"Rgb888RightColumn", HAL_PIXEL_FORMAT_RGB_888, {36, 0, 1, -1}},
                      UploadCase{"Rgb565Whole", HAL_PIXEL_FORMAT_RGB_565, {0, 0, -1, -1}},
                      UploadCase{"Rgb565Inner", HAL_PIXEL_FORMAT_RGB_565, {1, 2, 30, 3}}),
    [](const ::testing::TestParamInfo<UploadCase>& info) { return std::string(info.param.name); });

// Rectangles of a megabyte and more, which the host copies from staging
// memory with stores that bypass the cache: rows that start and end
// anywhere within a 16-byte line.
TEST_F(GuestOnHost, LargeStagedRectanglesArriveByteForByte) {
  struct Case {
    const char* what;
    int format;
    Rect rect;
  };
  // Each rectangle is larger than 1 MiB (1048576 bytes): 1001 * 3 * 700 = 2102100, 1021 * 4 * 300
  // = 1225200 and 1024 * 4 * 400 = 1638400. A smaller one might not be staged, and the wait on the
  // counter below would then fail.
  const Case cases[] = {
      {"3 bytes a pixel from an odd column", HAL_PIXEL_FORMAT_RGB_888, {5, 3, 1001, 700}},
      {"4 bytes a pixel, rows of 4084 bytes", HAL_PIXEL_FORMAT_RGBA_8888, {1, 1, 1021, 300}},
      {"whole rows", HAL_PIXEL_FORMAT_RGBA_8888, {0, 100, 1024, 400}},
  };
  // The host keeps a running count, so each draw is measured against the value seen after the one
  // before it.
  uint64_t staged = stats().staged_uploads;
  for (const Case& c : cases) {
    // The loop releases none of its buffers, so they count against the cap together: 2359296 + 2 *
    // 3145728 = 8650752 bytes, well below 64 MiB.
    ZelClientBuffer* buffer = allocate(1024, 768, c.format);
    ASSERT_NE(buffer, nullptr) << c.what;
    // The host copies into a buffer it has not written lately past the
    // cache, and into one it just wrote through it.
    for (unsigned pattern : {6u, 7u}) {
      // The two passes draw different patterns into the same rectangle, so a second upload that
      // never arrived would leave the first pattern behind and be noticed.
      ASSERT_EQ(draw(module_, buffer, c.rect, pattern), 0) << c.what;
      // This does two jobs: it proves that the draw went through staging memory and not by another
      // route, and it holds back the read-back until the host has counted the upload.
      ASSERT_TRUE(eventually([&] { return stats().staged_uploads > staged; })) << c.what;
      staged = stats().staged_uploads;
      // The vectors are compared inside EXPECT_TRUE, so a mismatch reports a plain false instead
      // of printing megabytes of pixels.
      EXPECT_TRUE(inspector_.read_back(buffer->hostId) == expected_host_pixels(buffer, {c.rect}))
          << c.what << ", pattern " << pattern;
    }
  }
}

// --- A handle that travels to a second process ---

// Runs in the child: receives the handle, registers it, draws `rect`,
// unlocks and unregisters. Returns 0, or the number of the step that failed.
int draw_in_receiver(const gralloc_module_t* module, int socket, Rect rect) {
  // Failures are returned as numbers because a gtest assertion recorded in a forked child would be
  // lost when the child exits. The caller passes the number on as the exit status, where the
  // parent can read it.
  native_handle_t* received = nullptr;
  if (native_handle_receive(socket, &received) != 0) return 10;
  ZelClientBuffer* copy = zel_buffer(received);
  // Registration has to come before the draw: a handle received from another process must be
  // registered before this process may lock it.
  if (module->registerBuffer(module, received) != 0) return 11;
  if (draw(module, copy, rect, 77) != 0) return 12;
  if (module->unregisterBuffer(module, received) != 0) return 13;
  // The order matters: unregistering still needs the handle, closing reads the descriptors stored
  // in it, and deleting frees the memory that holds them.
  native_handle_close(received);
  native_handle_delete(received);
  return 0;
}

TEST_F(GuestOnHost, HandlePassedToAnotherProcessUpdatesTheSameHostBuffer) {
  ZelClientBuffer* buffer = allocate(64, 40, HAL_PIXEL_FORMAT_RGB_565);
  ASSERT_NE(buffer, nullptr);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const Rect rect{2, 3, 10, 7};
  const pid_t child = fork();
  if (child == 0) {
    close(sockets[0]);
    // _exit skips the destructors and exit handlers that the child inherited by fork, so the child
    // does not run the parent's test teardown.
    _exit(draw_in_receiver(module_, sockets[1], rect));
  }
  close(sockets[1]);
  // The child is already blocked in its receive, or will be soon; the socket holds the handle
  // until it is taken, so the order in which the two processes run does not matter.
  ASSERT_EQ(native_handle_send(sockets[0], handle(buffer)), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(sockets[0]);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "step that failed in the receiver";
  // The region is shared, so this process sees what the receiver drew.
  EXPECT_TRUE(same_pixels(inspector_.read_back(buffer->hostId), expected_host_pixels(buffer, {rect})));
  // The receiver's registration ended with it; the buffer is still its
  // creator's, and goes when freed.
  EXPECT_EQ(stats().live_buffers, 1u);
  release(buffer);
  EXPECT_TRUE(eventually([&] { return stats().live_buffers == 0; }));
}

// --- Guests that die ---

TEST_F(GuestOnHost, KilledGuestLeavesNoHostBufferBehind) {
  ZelClientBuffer* shared = allocate(16, 16, HAL_PIXEL_FORMAT_RGBA_8888);
  ASSERT_NE(shared, nullptr);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(sockets[0]);
    native_handle_t* received = nullptr;
    if (native_handle_receive(sockets[1], &received) != 0) _exit(1);
    if (module_->registerBuffer(module_, received) != 0) _exit(2);
    buffer_handle_t own[3];
    int stride = 0;
    // The child never frees these three, so nothing but the end of its connection can make the
    // host drop them.
    for (buffer_handle_t& each : own)
      if (allocator_->alloc(allocator_, 20, 20, HAL_PIXEL_FORMAT_RGB_888, kCpuUsage, &each,
                            &stride) != 0)
        _exit(3);
    if (draw(module_, zel_buffer(own[0]), {0, 0, 20, 20}, 3) != 0) _exit(4);
    char ready = 'r';
    if (write(sockets[1], &ready, 1) != 1) _exit(5);
    // Keeps the child alive, and with it its connection and buffers, until the parent kills it.
    pause();
    _exit(0);
  }
  // The parent must give up its copy of the child's end. If the child fails at one of its steps
  // and exits, the read below then returns 0 and the test fails, instead of blocking on a socket
  // that the parent itself keeps open.
  close(sockets[1]);
  ASSERT_EQ(native_handle_send(sockets[0], handle(shared)), 0);
  char ready = 0;
  // The byte arrives only after the child has registered, allocated and drawn. The count below can
  // thus be checked at once: one shared buffer and the child's three make four.
  ASSERT_EQ(read(sockets[0], &ready, 1), 1);
  EXPECT_EQ(stats().live_buffers, 4u);
  // SIGKILL cannot be caught, so no cleanup code runs in the guest, and the host learns of its
  // death from the closed connection alone. It does so in its own time, hence the wait after this.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(sockets[0]);
  EXPECT_TRUE(eventually([&] { return stats().live_buffers == 1; }))
      << "the child's own buffers go; the one it registered stays with its creator";
  // The surviving buffer must still take uploads; being counted as live is not enough.
  ASSERT_EQ(draw(module_, shared, {0, 0, 16, 16}, 8), 0);
  EXPECT_TRUE(same_pixels(inspector_.read_back(shared->hostId), expected_host_pixels(shared, {{0, 0, 16, 16}})));
}

// The guest here is a RawClient, which sends the protocol's messages itself, so the test decides
// exactly what is in the socket when the connection ends.
TEST_F(GuestOnHost, RequestsSentJustBeforeTheGuestEndsAreAllTaken) {
  RawClient guest;
  ASSERT_TRUE(guest.open(host_.socket_path()));
  const uint64_t ids[] = {guest.create(8, 8, wire::kGlRgba, wire::kGlUnsignedByte),
                          guest.create(8, 8, wire::kGlRgba, wire::kGlUnsignedByte)};
  ASSERT_NE(ids[0], 0u);
  ASSERT_NE(ids[1], 0u);
  // Stopped, the host finds the destroys and the guest's end in one receive.
  host_.signal(SIGSTOP);
  uint32_t sequence = 100;
  for (uint64_t id : ids) {
    wire::IdRequest destroy{{}, id};
    // The flags are 0, so no answer is asked for. The host is stopped at this point and could not
    // give one.
    destroy.header = wire::make_header(wire::Type::kDestroy, sizeof destroy, ++sequence, 0);
    ASSERT_TRUE(guest.send_raw(&destroy, sizeof destroy));
  }
  // The old connection is dropped while the host is still stopped. If the host were resumed first,
  // it could take the destroys before the guest's end came, and the case under test would not
  // arise.
  guest = RawClient();
  host_.signal(SIGCONT);
  // Once only one connection is left, the host has dealt with the guest's end, so the buffer count
  // below needs no wait.
  EXPECT_TRUE(eventually([&] { return stats().connections == 1; })) << "the inspector's alone";
  EXPECT_EQ(stats().live_buffers, 0u);
  // An empty host alone would not prove the point, since buffers left over at the end of a
  // connection are released as well. The log tells the two apart: this line must be absent if the
  // destroys themselves were carried out.
  EXPECT_EQ(host_.log().find("of its buffers released"), std::string::npos)
      << "the destroys were dropped with the end that came after them\n" << host_.log();
}

TEST_F(GuestOnHost, HostThatStopsAndStartsAgainIsFoundAgain) {
  ZelClientBuffer* before = allocate(8, 8, HAL_PIXEL_FORMAT_RGBA_8888);
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(host_.stop(), 0);

  // No host: calls fail, promptly and without hanging.
  EXPECT_EQ(allocate(8, 8, HAL_PIXEL_FORMAT_RGBA_8888), nullptr);
  // The pixels reach the guest's own mapping, but there is no host to upload them to. That is why
  // pattern 1 must not show up in the read-back of `before` further down.
  EXPECT_EQ(draw(module_, before, {0, 0, 8, 8}, 1), 0) << "unlock reports nothing";
  EXPECT_EQ(allocate(8, 8, HAL_PIXEL_FORMAT_RGBA_8888), nullptr);

  ASSERT_TRUE(host_.start());
  // The inspector's connection ended with the first host, so it has to be opened again before
  // stats or read-backs can work.
  ASSERT_TRUE(inspector_.open(host_.socket_path()));
  ZelClientBuffer* after = allocate(8, 8, HAL_PIXEL_FORMAT_RGB_888);
  ASSERT_NE(after, nullptr);
  ASSERT_EQ(draw(module_, after, {1, 1, 3, 3}, 2), 0);
  EXPECT_TRUE(same_pixels(inspector_.read_back(after->hostId), expected_host_pixels(after, {{1, 1, 3, 3}})));
  // The buffer of the first host came back with the guest's first call to
  // the second; nothing sent while no host was there arrives.
  EXPECT_EQ(stats().live_buffers, 2u);
  // An empty list of rectangles means all zeros: the buffer is back on the new host, but without
  // the pixels it held or was given before.
  EXPECT_TRUE(same_pixels(inspector_.read_back(before->hostId), expected_host_pixels(before, {})));
  ASSERT_EQ(draw(module_, before, {0, 0, 8, 8}, 4), 0);
  EXPECT_TRUE(same_pixels(inspector_.read_back(before->hostId), expected_host_pixels(before, {{0, 0, 8, 8}})));
  release(before);
  EXPECT_TRUE(eventually([&] { return stats().live_buffers == 1; }));
}

TEST_F(GuestOnHost, HostThatStopsAnsweringMakesCallsFailWithoutHanging) {
  setenv("ZEL_HOST_TIMEOUT_MS", "200", 1);
  ZelClientBuffer* before = allocate(8, 8, HAL_PIXEL_FORMAT_RGBA_8888);
  ASSERT_NE(before, nullptr);
  // A stopped process keeps its sockets open, so the guest sees no closed connection as it does
  // when the host exits. Only the missing answer can end the call, after 200 ms.
  host_.signal(SIGSTOP);
  EXPECT_EQ(allocate(8, 8, HAL_PIXEL_FORMAT_RGBA_8888), nullptr) << "no answer within the timeout";
  host_.signal(SIGCONT);
  ZelClientBuffer* after = allocate(8, 8, HAL_PIXEL_FORMAT_RGBA_8888);
  ASSERT_NE(after, nullptr) << "a fresh connection once the host answers again";
  ASSERT_EQ(draw(module_, after, {0, 0, 8, 8}, 3), 0);
  EXPECT_TRUE(same_pixels(inspector_.read_back(after->hostId), expected_host_pixels(after, {{0, 0, 8, 8}})));
  // The environment belongs to the whole process, and tests that run later in it would otherwise
  // inherit the short timeout.
  unsetenv("ZEL_HOST_TIMEOUT_MS");
}

TEST_F(GuestOnHost, UnlockAndPostWaitForNoAnswer) {
  // A call that waited would give up on a stopped host after the timeout and
  // drop the connection, and with it the connection's buffers.
  setenv("ZEL_HOST_TIMEOUT_MS", "100", 1);
  ZelClientBuffer* buffer = allocate(1280, 720, HAL_PIXEL_FORMAT_RGBA_8888, kCpuUsage | GRALLOC_USAGE_HW_FB);
  ASSERT_NE(buffer, nullptr);
  const Rect rect{5, 6, 70, 80};
  ASSERT_EQ(draw(module_, buffer, rect, 1), 0);  // maps the host buffer
  host_.signal(SIGSTOP);
  // Pattern 2 goes out while the host is stopped. The final comparison uses the mapping, which now
  // holds pattern 2, so it passes only if this upload was queued and taken later.
  ASSERT_EQ(draw(module_, buffer, rect, 2), 0);
  hw_device_t* device = nullptr;
  // Opening the display needs an answer from the host, which decides the reported fps. The host
  // therefore runs for the open and is stopped again for the post.
  host_.signal(SIGCONT);
  ASSERT_EQ(module_->common.methods->open(&module_->common, GRALLOC_HARDWARE_FB0, &device), 0);
  host_.signal(SIGSTOP);
  auto* framebuffer = reinterpret_cast<framebuffer_device_t*>(device);
  EXPECT_EQ(framebuffer->post(framebuffer, handle(buffer)), 0);
  host_.signal(SIGCONT);
  const wire::StatsAnswer now = stats_after_posts(1);
  // One live buffer and both uploads counted show that no request was lost and that the buffer was
  // not dropped along the way.
  EXPECT_EQ(now.live_buffers, 1u);
  EXPECT_EQ(now.uploads, 2u);
  EXPECT_EQ(now.presented_id, buffer->hostId);
  EXPECT_TRUE(same_pixels(inspector_.read_back(buffer->hostId), expected_host_pixels(buffer, {rect})));
  device->close(device);
  unsetenv("ZEL_HOST_TIMEOUT_MS");
}

TEST_F(GuestOnHost, ThreadsOfOneProcessShareTheConnection) {
  constexpr int kThreads = 4, kRounds = 10;
  std::vector<std::thread> threads;
  // The threads count their failures in an atomic, and the main thread checks the sum after
  // joining them. An ASSERT inside a thread would only return from the lambda and not stop the
  // test.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        buffer_handle_t each = nullptr;
        int stride = 0;
        if (allocator_->alloc(allocator_, 24 + t, 16, HAL_PIXEL_FORMAT_RGB_888, kCpuUsage, &each,
                              &stride) != 0) {
          ++failures;
          continue;
        }
        ZelClientBuffer* buffer = zel_buffer(each);
        // The rectangle fits for each thread and round: the right edge is at most 3 + 10 = 13 in a
        // buffer at least 24 wide, and the bottom at most 7 + 8 = 15 of 16 rows.
        const Rect rect{t, round % 8, 10, 8};
        // Each round reads back over a connection of its own, so the threads do not share the
        // fixture's inspector, whose requests and answers could otherwise mix.
        RawClient reader;
        if (draw(module_, buffer, rect, t * 100 + round) != 0 || !reader.open(host_.socket_path()) ||
            reader.read_back(buffer->hostId) != expected_host_pixels(buffer, {rect}))
          ++failures;
        // Freed only after the comparison, which reads the expected pixels from this buffer's
        // mapping.
        allocator_->free(allocator_, each);
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(eventually([&] { return stats().live_buffers == 0; }));
}

// --- Limits ---

TEST_F(GuestOnHost, CreateBeyondTheMemoryCapFails) {
  // Hardware usage only: the guest region is one page, the host buffer 64 MiB + 16 KiB.
  EXPECT_EQ(allocate(4096, 4097, HAL_PIXEL_FORMAT_RGBA_8888, GRALLOC_USAGE_HW_TEXTURE), nullptr);
  // One such buffer takes 3000 * 3000 * 4 = 36000000 bytes and fits. Two would take 72000000,
  // which is over the cap of 67108864, so the second create must fail until the first is released.
  ZelClientBuffer* fits = allocate(3000, 3000, HAL_PIXEL_FORMAT_RGBA_8888, GRALLOC_USAGE_HW_TEXTURE);
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(allocate(3000, 3000, HAL_PIXEL_FORMAT_RGBA_8888, GRALLOC_USAGE_HW_TEXTURE), nullptr)
      << "the cap counts every live buffer";
  release(fits);
  // The destroy is not answered, but the next create follows it on the same
  // connection.
  EXPECT_NE(allocate(3000, 3000, HAL_PIXEL_FORMAT_RGBA_8888, GRALLOC_USAGE_HW_TEXTURE), nullptr);
}

// --- Frames ---

class Frames : public GuestOnHost {
 protected:
  void SetUp() override {
    GuestOnHost::SetUp();
    const hw_module_t* hw = &module_->common;
    hw_device_t* device = nullptr;
    ASSERT_EQ(hw->methods->open(hw, GRALLOC_HARDWARE_FB0, &device), 0);
    // The cast relies on `common` being the first member of framebuffer_device_t, as the gralloc
    // interface lays it out.
    framebuffer_ = reinterpret_cast<framebuffer_device_t*>(device);
  }
  void TearDown() override {
    // gtest runs TearDown even when an ASSERT in SetUp has failed, so the display may never have
    // been opened. It is closed before the base tears down what it depends on.
    if (framebuffer_ != nullptr) framebuffer_->common.close(&framebuffer_->common);
    GuestOnHost::TearDown();
  }
  // A buffer that the host may present: it has the display's exact size and the framebuffer usage
  // flag. The test below leaves out one of the two at a time.
  ZelClientBuffer* display_buffer() {
    return allocate(static_cast<int>(framebuffer_->width), static_cast<int>(framebuffer_->height),
                    HAL_PIXEL_FORMAT_RGBA_8888, kCpuUsage | GRALLOC_USAGE_HW_FB);
  }
  int post(ZelClientBuffer* buffer) { return framebuffer_->post(framebuffer_, handle(buffer)); }

  framebuffer_device_t* framebuffer_ = nullptr;
};

TEST_F(Frames, PostPresentsTheDisplayBufferUpdatedLast) {
  ZelClientBuffer* first = display_buffer();
  ZelClientBuffer* second = display_buffer();
  ZelClientBuffer* small = allocate(64, 64, HAL_PIXEL_FORMAT_RGBA_8888,
                                    kCpuUsage | GRALLOC_USAGE_HW_FB);
  ASSERT_TRUE(first && second && small);

  // The host counts posts and frames separately: a post that finds nothing to show raises only the
  // first.
  ASSERT_EQ(post(first), 0);
  EXPECT_EQ(stats_after_posts(1).frames, 0u) << "nothing drawn yet: nothing to present";

  ASSERT_EQ(draw(module_, first, {0, 0, 1280, 720}, 1), 0);
  ASSERT_EQ(post(second), 0) << "post names no buffer; the host picks";
  wire::StatsAnswer now = stats_after_posts(2);
  EXPECT_EQ(now.frames, 1u);
  EXPECT_EQ(now.presented_id, first->hostId);

  // `second` gets a small update and `small` a later one. The last update overall is thus to a
  // buffer of the wrong size, and the host has to pass over it and choose `second`.
  ASSERT_EQ(draw(module_, second, {100, 100, 20, 20}, 2), 0);
  ASSERT_EQ(draw(module_, small, {0, 0, 64, 64}, 3), 0);
  ASSERT_EQ(post(first), 0);
  now = stats_after_posts(3);
  EXPECT_EQ(now.frames, 2u);
  EXPECT_EQ(now.presented_id, second->hostId) << "a buffer of another size is never shown";

  ZelClientBuffer* not_for_display = allocate(1280, 720, HAL_PIXEL_FORMAT_RGBA_8888);
  ASSERT_NE(not_for_display, nullptr);
  // The size is right but the framebuffer usage is missing. The module refuses the buffer without
  // telling the host, so the post count below stays at 3.
  EXPECT_EQ(post(not_for_display), -EINVAL);
  now = stats();
  EXPECT_EQ(now.posts, 3u);
  EXPECT_EQ(now.uploads, 3u);
  // Only the drawn rectangles are counted, not whole buffers: 3686400 + 1600 + 16384 = 3704384
  // bytes.
  EXPECT_EQ(now.upload_bytes, 1280u * 720 * 4 + 20 * 20 * 4 + 64 * 64 * 4);
}

TEST_F(Frames, DisplayReportsTheHostsGlTransportAnswer) {
  EXPECT_EQ(framebuffer_->fps, 60.0f) << "the host's default answer is 0";
}

class GlTransportHost : public GuestOnHost {
 protected:
  // These options take the place of the defaults, so this host runs without --inspect and without
  // the memory cap.
  GlTransportHost() : GuestOnHost({"--gl-transport", "1"}) {}
};

TEST_F(GlTransportHost, DisplayReportsTheHostsGlTransportAnswer) {
  const hw_module_t* hw = &module_->common;
  hw_device_t* device = nullptr;
  ASSERT_EQ(hw->methods->open(hw, GRALLOC_HARDWARE_FB0, &device), 0);
  // The fps field carries the host's answer to the guest: 1000 when the option is 1, where the
  // default host gives 60.
  EXPECT_EQ(reinterpret_cast<framebuffer_device_t*>(device)->fps, 1000.0f);
  device->close(device);
}

// --- A misbehaving guest beside a well-behaved one ---

template <typename Request>
std::vector<unsigned char> encode(wire::Type type, Request request, uint32_t length = 0) {
  // A nonzero `length` puts a false size into the header while the message keeps its real one; 0
  // means the true size. The answer flag is set so that each malformed message gets a status to
  // check.
  const wire::Header header = wire::make_header(type, length != 0 ? length : sizeof request, 1,
                                               wire::kFlagAnswer);
  // A message without a body is the header itself and has no `header` member, so the other branch
  // must not even be compiled for it.
  if constexpr (std::is_same_v<Request, wire::Header>) request = header;
  else request.header = header;
  std::vector<unsigned char> bytes(sizeof request);
  std::memcpy(bytes.data(), &request, sizeof request);
  return bytes;
}

// The byte count is passed in and not worked out from the rectangle, so that a case can state a
// wrong one.
wire::UpdateRequest update_of(uint64_t id, Rect rect, uint64_t byte_count,
                              uint32_t gl_format = wire::kGlRgba,
                              uint32_t gl_type = wire::kGlUnsignedByte) {
  return {{}, id, rect.left, rect.top, rect.width, rect.height, gl_format, gl_type, byte_count};
}

wire::IdRequest id_request(uint64_t id) { return {{}, id}; }

wire::CreateRequest create_request(int32_t width, int32_t height, uint32_t format, uint32_t type) {
  return {{}, width, height, format, type};
}

TEST_F(GuestOnHost, MalformedMessagesGetErrorsWhileAWellBehavedGuestGoesOn) {
  ZelClientBuffer* guest_buffer = allocate(16, 16, HAL_PIXEL_FORMAT_RGBA_8888);
  ASSERT_NE(guest_buffer, nullptr);
  RawClient bad;
  ASSERT_TRUE(bad.open(host_.socket_path()));
  const uint64_t own = bad.create(16, 16, wire::kGlRgba, wire::kGlUnsignedByte);
  ASSERT_NE(own, 0u);
  const uint64_t whole = 16 * 16 * 4;

  wire::Header header_only{};
  std::vector<unsigned char> oversized(1000, 0);
  const std::vector<unsigned char> valid_header = encode(wire::Type::kStats, header_only);
  // The message opens with a valid header, so its total size of 1000 bytes is what is wrong with
  // it.
  std::memcpy(oversized.data(), valid_header.data(), valid_header.size());
  std::vector<unsigned char> short_create = encode(wire::Type::kCreate, create_request(1, 1, 0, 0));
  // The body is cut to four bytes and the length field is then corrected to match. Without that
  // correction the message would fail as a length mismatch, with -EMSGSIZE, and never reach the
  // check of the body's size.
  short_create.resize(sizeof(wire::Header) + 4);
  const uint32_t short_length = static_cast<uint32_t>(short_create.size());
  std::memcpy(short_create.data() + offsetof(wire::Header, length), &short_length, 4);
  std::vector<unsigned char> bad_magic = valid_header;
  bad_magic[0] ^= 0xFF;

  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    int32_t status;
  };
  // Cases mostly break one thing and keep the rest valid. {10, 0, 7, 1} ends at column 17 of 16,
  // yet its 28 bytes are right for seven pixels. 0x7FFFFFFF + 0x7FFFFFFF wraps to -2 in 32 bits
  // and would slip under a naive limit. 1024 + 2^32 equals the correct 1024 once cut to 32 bits.
  const Case cases[] = {
      {"shorter than a header", {1, 2, 3}, -EBADMSG},
      {"bad magic", bad_magic, -EBADMSG},
      {"length field beyond the message", encode(wire::Type::kStats, header_only, 4096), -EMSGSIZE},
      {"length field short of the message", encode(wire::Type::kStats, header_only, 8), -EMSGSIZE},
      {"longer than any message", oversized, -EMSGSIZE},
      {"body shorter than its type", short_create, -EBADMSG},
      {"unknown type", encode(static_cast<wire::Type>(77), header_only), -EINVAL},
      {"an answer sent to the host", encode(wire::Type::kAnswer, header_only), -EINVAL},
      {"format pair the host refuses",
       encode(wire::Type::kCreate, create_request(4, 4, wire::kGlRgba, wire::kGlUnsignedShort565)),
       -EINVAL},
      {"negative size", encode(wire::Type::kCreate, create_request(-4, 4, wire::kGlRgb, wire::kGlUnsignedByte)),
       -EINVAL},
      {"size far beyond the memory cap",
       encode(wire::Type::kCreate,
              create_request(0x7FFFFFFF, 0x7FFFFFFF, wire::kGlRgba, wire::kGlUnsignedByte)),
       wire::kBudgetRefusal},
      {"update of an unknown id", encode(wire::Type::kUpdate, update_of(12345, {0, 0, 1, 1}, 4)),
       -ENOENT},
      {"update of id 0", encode(wire::Type::kUpdate, update_of(0, {0, 0, 1, 1}, 4)), -ENOENT},
      {"update of another guest's buffer",
       encode(wire::Type::kUpdate, update_of(guest_buffer->hostId, {0, 0, 1, 1}, 4)), -EPERM},
      {"rectangle past the right edge", encode(wire::Type::kUpdate, update_of(own, {10, 0, 7, 1}, 28)),
       -EINVAL},
      {"rectangle past the bottom", encode(wire::Type::kUpdate, update_of(own, {0, 16, 1, 1}, 4)),
       -EINVAL},
      {"negative corner", encode(wire::Type::kUpdate, update_of(own, {-1, 0, 1, 1}, 4)), -EINVAL},
      {"corner plus width overflowing", encode(wire::Type::kUpdate, update_of(own, {0x7FFFFFFF, 0, 0x7FFFFFFF, 1}, 4)),
       -EINVAL},
      {"byte count that does not match",
       encode(wire::Type::kUpdate, update_of(own, {0, 0, 16, 16}, whole - 1)), -EINVAL},
      {"byte count that overflowing sizes would match",
       encode(wire::Type::kUpdate, update_of(own, {0, 0, 16, 16}, whole + (uint64_t{1} << 32))),
       -EINVAL},
      {"format other than the buffer's",
       encode(wire::Type::kUpdate, update_of(own, {0, 0, 1, 1}, 3, wire::kGlRgb)), -EINVAL},
      {"register of an unknown id", encode(wire::Type::kRegister, id_request(99)), -ENOENT},
      {"unregister without register", encode(wire::Type::kUnregister, id_request(own)), -ENOENT},
      {"destroy of another guest's buffer",
       encode(wire::Type::kDestroy, id_request(guest_buffer->hostId)), -EPERM},
      {"map of another guest's buffer", encode(wire::Type::kMap, id_request(guest_buffer->hostId)),
       -EPERM},
  };
  // One connection serves all the cases, with one answer read per message, so each refusal must
  // also leave the connection usable and in step for the next.
  for (const Case& c : cases) {
    ASSERT_TRUE(bad.send_raw(c.bytes.data(), c.bytes.size())) << c.what;
    EXPECT_EQ(bad.receive().status, c.status) << c.what;
  }
  // A refused request is answered with the record its type names.
  EXPECT_EQ(bad.call(wire::Type::kMap, id_request(12345)).bytes.size(), sizeof(wire::MapAnswer));
  EXPECT_EQ(bad.call(wire::Type::kInspect, id_request(12345)).bytes.size(), sizeof(wire::MapAnswer));
  // The header sent along is a valid stats request, so the descriptor is the only thing to refuse.
  const int memory_file = memfd_create("stray", MFD_CLOEXEC);
  // Refused by the kernel where it can, else by the host.
  if (bad.send_raw(valid_header.data(), valid_header.size(), memory_file))
    EXPECT_EQ(bad.receive().status, -EBADMSG) << "a descriptor sent to the host";
  else
    EXPECT_EQ(errno, EPERM) << "a descriptor sent to the host";
  close(memory_file);

  // Connections that have not said hello, or not with this version.
  RawClient stranger;
  // Uses connect where the other clients use open, so that no hello has been said yet.
  ASSERT_TRUE(stranger.connect(host_.socket_path()));
  EXPECT_EQ(stranger.call(wire::Type::kCreate, create_request(1, 1, wire::kGlRgb, wire::kGlUnsignedByte)).status,
            -EPROTO);
  // A hello with the wrong version is refused and does not admit the connection: the post after it
  // still gets -EPROTO. The refusal does not end the connection either, as the correct hello on it
  // then succeeds.
  EXPECT_EQ(stranger.hello(wire::kVersion + 1), -EPROTO);
  EXPECT_EQ(stranger.call_header_only(wire::Type::kPost).status, -EPROTO);
  EXPECT_EQ(stranger.hello(wire::kVersion), 0);

  // Both guests still work.
  EXPECT_NE(bad.create(2, 2, wire::kGlRgb, wire::kGlUnsignedByte), 0u);
  // The same buffer and rectangle as in the refused updates, now with the right byte count of
  // 1024, so the earlier refusals have left the buffer usable.
  EXPECT_EQ(bad.update(own, 0, 0, 16, 16, wire::kGlRgba, wire::kGlUnsignedByte, whole), 0);
  ASSERT_EQ(draw(module_, guest_buffer, {2, 2, 5, 5}, 4), 0);
  EXPECT_TRUE(same_pixels(inspector_.read_back(guest_buffer->hostId), expected_host_pixels(guest_buffer, {{2, 2, 5, 5}})));
}

}  // namespace
