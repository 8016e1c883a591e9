// zel-host composing the layer lists guests send: the frame it presents
// against a reference composed here, and lists from a hostile guest, each
// refused with its status and a log line while the host serves on and
// composes nothing from it. Raw clients speak for the guests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host_process.h"
#include "layer.h"
#include "png_reader.h"
#include "raw_client.h"
#include "reference_composition.h"

namespace {

using zel::SharedMapping;
using zel::test::eventually;
using zel::test::HostProcess;
using zel::test::RawClient;
using zel::test::Reply;
namespace host = zel::host;
namespace wire = zel::wire;

constexpr int32_t kWidth = 64, kHeight = 48;

// A buffer of a raw client, its pixels random and uploaded whole.
struct Buffer {
  uint64_t id = 0;
  wire::HoldTag tag{};
  int32_t width = 0, height = 0;
  uint32_t gl_format = 0, gl_type = 0;
  SharedMapping pixels;
  host::LayerImage image() const {
    return {pixels.data(), width, height, gl_format, gl_type};
  }
};

Buffer make_buffer(RawClient& client, int32_t width, int32_t height, uint32_t gl_format,
                   uint32_t gl_type, uint32_t seed) {
  Buffer buffer;
  const Reply created = client.call(wire::Type::kCreate,
                                    wire::CreateRequest{{}, width, height, gl_format, gl_type});
  if (created.status != 0) return buffer;
  buffer = {created.value, created.tag, width, height, gl_format, gl_type, client.map(created.value)};
  const uint32_t bpp = zel::gl_bytes_per_pixel(gl_format, gl_type);
  std::mt19937 random(seed);
  for (size_t i = 0; i < size_t(width) * height * bpp; ++i) buffer.pixels.data()[i] = uint8_t(random());
  if (client.update(buffer.id, 0, 0, width, height, gl_format, gl_type,
                    uint64_t(width) * height * bpp) != 0)
    buffer.id = 0;
  return buffer;
}

wire::ComposeLayer wire_layer(const Buffer& buffer, wire::Rect crop, wire::Rect frame,
                              wire::Blending blending, uint32_t alpha = 255, uint32_t transform = 0) {
  return {buffer.id, buffer.tag, crop, frame, uint32_t(blending), alpha, transform, 0};
}

// The layer as the reference composes it.
host::Layer reference_layer(const Buffer& buffer, const wire::ComposeLayer& sent) {
  host::Layer layer;
  layer.image = buffer.image();
  layer.crop = {sent.crop.left, sent.crop.top, sent.crop.right, sent.crop.bottom};
  layer.frame = {sent.frame.left, sent.frame.top, sent.frame.right, sent.frame.bottom};
  layer.blending = sent.blending == uint32_t(wire::Blending::kNone)            ? host::Blending::kNone
                   : sent.blending == uint32_t(wire::Blending::kPremultiplied) ? host::Blending::kPremultiplied
                                                                               : host::Blending::kCoverage;
  layer.plane_alpha = uint8_t(sent.plane_alpha);
  layer.transform = sent.transform;
  return layer;
}

// Sends a list as the guest's composer does, or spoiled: `count` in place of
// the layers' number, `extra` bytes beyond them.
Reply compose(RawClient& client, const std::vector<wire::ComposeLayer>& layers,
              int64_t count = -1, uint32_t flags = 0, uint32_t extra = 0) {
  wire::ComposeMessage message{};
  const uint32_t length = wire::compose_message_bytes(uint32_t(layers.size())) + extra;
  message.head.header = wire::make_header(wire::Type::kCompose, length, 7, wire::kFlagAnswer);
  message.head.layer_count = count >= 0 ? uint32_t(count) : uint32_t(layers.size());
  message.head.flags = flags;
  std::copy(layers.begin(), layers.end(), message.layers);
  if (!client.send_raw(&message, length)) return {};
  return client.receive();
}

class HostComposition : public ::testing::Test {
 protected:
  HostComposition()
      : host_({"--inspect", "--display", "64x48", "--max-layers", "4", "--snapshot",
               "{dir}/latest.png"}) {}

  void SetUp() override {
    ASSERT_TRUE(host_.start()) << host_.log();
    ASSERT_TRUE(guest_.open(host_.socket_path()));
  }

  zel::test::Image snapshot() {
    const std::string path = host_.directory() + "/latest.png";
    take_snapshot(host_, path);
    return zel::test::read_png(path);
  }

  HostProcess host_;
  RawClient guest_;
};

// Every format, blending, plane alpha, crop and transform in one list, with
// a layer partly off the display: the presented frame, pixel for pixel.
TEST_F(HostComposition, TheFrameShownIsTheListComposed) {
  const Buffer rgba = make_buffer(guest_, 40, 30, wire::kGlRgba, wire::kGlUnsignedByte, 1);
  const Buffer rgb565 = make_buffer(guest_, 33, 21, wire::kGlRgb, wire::kGlUnsignedShort565, 2);
  const Buffer rgb888 = make_buffer(guest_, 25, 17, wire::kGlRgb, wire::kGlUnsignedByte, 3);
  ASSERT_TRUE(rgba.id && rgb565.id && rgb888.id);
  const std::vector<wire::ComposeLayer> list = {
      wire_layer(rgb565, {0, 0, 33, 21}, {-5, 30, 28, 51}, wire::Blending::kNone),
      wire_layer(rgba, {3, 2, 35, 26}, {2, 2, 34, 26}, wire::Blending::kPremultiplied, 160),
      wire_layer(rgb888, {0, 0, 25, 17}, {30, 4, 47, 29}, wire::Blending::kNone, 255, 7),
      wire_layer(rgba, {0, 0, 20, 12}, {40, 30, 60, 42}, wire::Blending::kCoverage, 200, 3)};
  const Reply composed = compose(guest_, list);
  ASSERT_EQ(composed.status, 0) << host_.log();
  EXPECT_GT(composed.value, 0u);
  const std::vector<host::Layer> reference = {
      reference_layer(rgb565, list[0]), reference_layer(rgba, list[1]),
      reference_layer(rgb888, list[2]), reference_layer(rgba, list[3])};
  const zel::test::Image shown = snapshot();
  ASSERT_EQ(shown.width, uint32_t(kWidth));
  EXPECT_TRUE(shown.rgb == zel::test::reference_frame(kWidth, kHeight, {0, 0, 0, 255}, reference));

  // The next list shows only what it names; an empty one, black.
  ASSERT_EQ(compose(guest_, {list[2]}).status, 0);
  EXPECT_TRUE(snapshot().rgb == zel::test::reference_frame(kWidth, kHeight, {0, 0, 0, 255}, {reference[2]}));
  ASSERT_EQ(compose(guest_, {}).status, 0);
  EXPECT_TRUE(snapshot().rgb == std::vector<uint8_t>(size_t(kWidth) * kHeight * 3, 0));
}

// What a client writes into a buffer of the shown list is drawn by the next
// list, which redraws what the updates named.
TEST_F(HostComposition, TheNextListDrawsWhatUpdatesWrote) {
  Buffer window = make_buffer(guest_, 32, 16, wire::kGlRgba, wire::kGlUnsignedByte, 4);
  ASSERT_TRUE(window.id);
  const std::vector<wire::ComposeLayer> list = {
      wire_layer(window, {0, 0, 32, 16}, {8, 8, 40, 24}, wire::Blending::kNone)};
  ASSERT_EQ(compose(guest_, list).status, 0);
  std::memset(window.pixels.data(), 0xC0, 32 * 4 * 4);  // four rows
  ASSERT_EQ(guest_.update(window.id, 0, 0, 32, 4, wire::kGlRgba, wire::kGlUnsignedByte, 32 * 4 * 4), 0);
  ASSERT_EQ(compose(guest_, list).status, 0);
  EXPECT_TRUE(snapshot().rgb ==
              zel::test::reference_frame(kWidth, kHeight, {0, 0, 0, 255}, {reference_layer(window, list[0])}));
}

// With the default pacing lists are composed at most once per refresh
// (60 Hz): however fast one guest sends them, no more frames than the
// refreshes that passed, plus the first.
TEST_F(HostComposition, ListsAreComposedAtMostOncePerRefresh) {
  const Buffer window = make_buffer(guest_, 16, 16, wire::kGlRgb, wire::kGlUnsignedShort565, 5);
  ASSERT_TRUE(window.id);
  const auto start = std::chrono::steady_clock::now();
  uint64_t composed = 0;
  for (int i = 0; i < 12; ++i) {
    const Reply reply = compose(guest_, {wire_layer(window, {0, 0, 16, 16}, {i, i, 16 + i, 16 + i},
                                                    wire::Blending::kNone)});
    ASSERT_EQ(reply.status, 0);
    composed += reply.value != 0;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(composed, 1u);
  EXPECT_LE(double(composed), seconds * 60 + 1.5);
  EXPECT_LE(double(guest_.stats().frames), seconds * 60 + 1.5);
}

// With --display auto a list gives the display its size as a post does:
// the largest buffer its guest holds.
TEST(HostCompositionAuto, AListGivesAFollowingDisplayItsSize) {
  HostProcess host({"--display", "auto", "--snapshot", "{dir}/latest.png"});
  ASSERT_TRUE(host.start()) << host.log();
  RawClient guest;
  ASSERT_TRUE(guest.open(host.socket_path()));
  const Buffer screen = make_buffer(guest, 48, 32, wire::kGlRgb, wire::kGlUnsignedByte, 9);
  const Buffer small = make_buffer(guest, 16, 8, wire::kGlRgba, wire::kGlUnsignedByte, 10);
  ASSERT_TRUE(screen.id && small.id);
  const std::vector<wire::ComposeLayer> list = {
      wire_layer(screen, {0, 0, 48, 32}, {0, 0, 48, 32}, wire::Blending::kNone),
      wire_layer(small, {0, 0, 16, 8}, {4, 4, 20, 12}, wire::Blending::kPremultiplied)};
  const Reply composed = compose(guest, list);
  ASSERT_EQ(composed.status, 0) << host.log();
  EXPECT_GT(composed.value, 0u);
  const std::string path = host.directory() + "/latest.png";
  ASSERT_TRUE(take_snapshot(host, path));
  ASSERT_TRUE(eventually([&] { return zel::test::read_png(path).width == 48; }));
  EXPECT_TRUE(zel::test::read_png(path).rgb ==
              zel::test::reference_frame(48, 32, {0, 0, 0, 255},
                                         {reference_layer(screen, list[0]), reference_layer(small, list[1])}));
}

struct Hostile {
  const char* what;
  int32_t status;
  uint64_t value;  // the layer's index, or the budget
  // Spoils the good two-layer list, or sends something else of its own.
  std::function<Reply(RawClient&, std::vector<wire::ComposeLayer>&)> send;
};

Reply send_spoiled(RawClient& guest, std::vector<wire::ComposeLayer>& list,
                   const std::function<void(wire::ComposeLayer&)>& spoil) {
  spoil(list[1]);
  return compose(guest, list);
}

// Each hostile list is refused with its status and the layer it names, and
// a log line; none is composed (no frame is counted, the shown frame stays)
// and the host serves on.
TEST_F(HostComposition, HostileListsAreRefusedAndComposeNothing) {
  const Buffer own = make_buffer(guest_, 20, 10, wire::kGlRgba, wire::kGlUnsignedByte, 6);
  const Buffer second = make_buffer(guest_, 20, 10, wire::kGlRgb, wire::kGlUnsignedByte, 7);
  RawClient victim;
  ASSERT_TRUE(victim.open(host_.socket_path()));
  const Buffer theirs = make_buffer(victim, 20, 10, wire::kGlRgba, wire::kGlUnsignedByte, 8);
  ASSERT_TRUE(own.id && second.id && theirs.id);
  const std::vector<wire::ComposeLayer> good = {
      wire_layer(own, {0, 0, 20, 10}, {0, 0, 20, 10}, wire::Blending::kNone),
      wire_layer(second, {0, 0, 20, 10}, {10, 10, 30, 20}, wire::Blending::kPremultiplied, 128)};
  ASSERT_EQ(compose(guest_, good).status, 0);
  const zel::test::Image before = snapshot();
  const uint64_t frames = guest_.stats().frames;

  using Layer = wire::ComposeLayer;
  auto spoil = [](std::function<void(Layer&)> change) {
    return [change](RawClient& guest, std::vector<Layer>& list) { return send_spoiled(guest, list, change); };
  };
  const Hostile hostile[] = {
      {"an id nobody made", -ENOENT, 1, spoil([](Layer& l) { l.id ^= 0x5A5A5A5A5A5A5A5Aull; })},
      {"id 0", -ENOENT, 1, spoil([](Layer& l) { l.id = 0; })},
      {"another guest's buffer with its tag", -EPERM, 1,
       spoil([&](Layer& l) { l.id = theirs.id, l.tag = theirs.tag; })},
      {"a forged tag", -EPERM, 1, spoil([](Layer& l) { l.tag.words[0] ^= 1; })},
      {"the tag of another buffer", -EPERM, 1, spoil([&](Layer& l) { l.tag = own.tag; })},
      {"a crop past the buffer", -EINVAL, 1, spoil([](Layer& l) { l.crop.right = 21, l.frame.right = 31; })},
      {"a crop above the buffer", -EINVAL, 1, spoil([](Layer& l) { l.crop.top = -1, l.frame.top = 9; })},
      {"an empty crop", -EINVAL, 1, spoil([](Layer& l) { l.crop.right = 0, l.frame.right = 10; })},
      {"a frame beyond the range", -EINVAL, 1,
       spoil([](Layer& l) { l.frame.left = 32760, l.frame.right = 32780; })},
      {"a frame of another size than its crop", -EINVAL, 1, spoil([](Layer& l) { l.frame.right = 40; })},
      {"a turned frame not turned", -EINVAL, 1, spoil([](Layer& l) { l.transform = 4; })},
      {"blending 0", -EINVAL, 1, spoil([](Layer& l) { l.blending = 0; })},
      {"blending 4", -EINVAL, 1, spoil([](Layer& l) { l.blending = 4; })},
      {"plane alpha 256", -EINVAL, 1, spoil([](Layer& l) { l.plane_alpha = 256; })},
      {"plane alpha without blending", -EINVAL, 1,
       spoil([](Layer& l) { l.blending = uint32_t(wire::Blending::kNone); })},
      {"transform 8", -EINVAL, 1, spoil([](Layer& l) { l.transform = 8; })},
      {"a reserved field set", -EINVAL, 1, spoil([](Layer& l) { l.reserved = 1; })},
      {"more layers than --max-layers", wire::kBudgetRefusal, uint64_t(wire::Budget::kLayers),
       [](RawClient& guest, std::vector<Layer>& list) {
         list.insert(list.end(), {list[0], list[1], list[0]});
         return compose(guest, list);
       }},
      {"a count that is not the layers sent", -EINVAL, 0,
       [](RawClient& guest, std::vector<Layer>& list) { return compose(guest, list, 1); }},
      {"flags", -EINVAL, 0,
       [](RawClient& guest, std::vector<Layer>& list) { return compose(guest, list, -1, 1); }},
      {"a length between layers", -EBADMSG, 0,
       [](RawClient& guest, std::vector<Layer>& list) { return compose(guest, list, -1, 0, 8); }},
  };
  for (const Hostile& attack : hostile) {
    std::vector<Layer> list = good;
    const Reply reply = attack.send(guest_, list);
    EXPECT_EQ(reply.status, attack.status) << attack.what;
    EXPECT_EQ(reply.value, attack.value) << attack.what;
  }
  // The host served on; nothing was composed; the refusals were logged.
  EXPECT_EQ(guest_.stats().frames, frames);
  EXPECT_TRUE(snapshot().rgb == before.rgb);
  EXPECT_TRUE(eventually([&] { return host_.log().find("compose refused") != std::string::npos; }))
      << host_.log();
  ASSERT_EQ(compose(victim, {wire_layer(theirs, {0, 0, 20, 10}, {0, 0, 20, 10}, wire::Blending::kNone)}).status, 0);
  EXPECT_EQ(compose(guest_, good).status, 0);
}

}  // namespace
