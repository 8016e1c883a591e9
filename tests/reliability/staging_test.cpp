// Staging memory against guests that lie: a stage is the host's memory file,
// sealed before the guest sees it, and a staged update is taken only for a
// stage the host gave that connection, of no more bytes than it holds, one
// update at a time. Raw protocol clients as real processes' connections,
// beside a guest whose staged uploads must arrive whole.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "guest_fixture.h"
#include "requests.h"
#include "same_pixels.h"

namespace zel::test {
namespace {

namespace wire = zel::wire;

constexpr int kSide = 64;  // a 64x64 RGBA buffer: 16 KiB
constexpr uint64_t kStageBytes = 64 * 1024;

struct Stage {
  Reply reply;
  wire::StageAnswer answer{};
};

Stage ask_stage(RawClient& client, uint64_t bytes) {
  Stage stage;
  stage.reply = client.call(wire::Type::kStage, wire::StageRequest{{}, bytes});
  if (stage.reply.bytes.size() == sizeof stage.answer)
    std::memcpy(&stage.answer, stage.reply.bytes.data(), sizeof stage.answer);
  return stage;
}

wire::StagedUpdateRequest staged(uint64_t id, int side, uint64_t stage, uint64_t ticket) {
  return {{{}, id, 0, 0, side, side, wire::kGlRgba, wire::kGlUnsignedByte, uint64_t(side) * side * 4},
          stage, ticket};
}

class Staging : public GuestFixture {};

TEST_F(Staging, StagesAreSealedAndTakeOnlyWhatTheHostHandedOut) {
  auto guest_connection = std::make_unique<RawClient>(), other_connection = std::make_unique<RawClient>();
  RawClient& guest = *guest_connection;
  RawClient& other = *other_connection;
  ASSERT_TRUE(guest.open(host_.socket_path()));
  ASSERT_TRUE(other.open(host_.socket_path()));
  const uint64_t buffer = guest.create(kSide, kSide, wire::kGlRgba, wire::kGlUnsignedByte);
  ASSERT_NE(buffer, 0u);
  Stage stage = ask_stage(guest, kStageBytes);
  ASSERT_EQ(stage.answer.status, 0);
  ASSERT_TRUE(stage.reply.fd);
  UniqueFd file = std::move(stage.reply.fd);
  ASSERT_GE(stage.answer.bytes, kStageBytes);

  // Sealed before the guest saw it: it can neither shrink under the host
  // nor be made to grow.
  const int seals = fcntl(file.get(), F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_SHRINK | F_SEAL_GROW);
  EXPECT_NE(ftruncate(file.get(), 0), 0);
  struct stat info {};
  ASSERT_EQ(fstat(file.get(), &info), 0);
  ASSERT_GE(uint64_t(info.st_size), wire::kStagePixelsOffset + stage.answer.bytes);

  // The guest packs a square into the stage; the host copies it and hands
  // the stage back through its control page.
  const size_t length = size_t(info.st_size);
  auto* memory = static_cast<unsigned char*>(
      mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0));
  ASSERT_NE(memory, MAP_FAILED);
  const size_t square = size_t(kSide) * kSide * 4;
  for (size_t i = 0; i < square; ++i) memory[wire::kStagePixelsOffset + i] = pattern_byte(i, 3);
  wire::StagedUpdateRequest update = staged(buffer, kSide, stage.answer.stage, 7);
  update.update.header = wire::make_header(wire::Type::kStagedUpdate, sizeof update, 1, 0);
  ASSERT_TRUE(guest.send_raw(&update, sizeof update));
  const auto* control = reinterpret_cast<const uint64_t*>(memory);
  EXPECT_TRUE(eventually([&] { return __atomic_load_n(control, __ATOMIC_ACQUIRE) == 7; }));
  std::vector<unsigned char> expected(memory + wire::kStagePixelsOffset,
                                      memory + wire::kStagePixelsOffset + square);
  EXPECT_TRUE(same_pixels(inspector_.read_back(buffer), expected));

  // What no guest may name: a stage it was not given, more bytes than the
  // stage holds, a rectangle outside the buffer. Each is refused and
  // changes nothing.
  struct Lie {
    const char* what;
    RawClient* sender;
    wire::StagedUpdateRequest request;
    int32_t status;
  };
  // A buffer larger than the stage, and a rectangle of it one row more
  // than the stage holds.
  constexpr int kLarge = 512;
  const uint64_t large = guest.create(kLarge, kLarge, wire::kGlRgba, wire::kGlUnsignedByte);
  ASSERT_NE(large, 0u);
  wire::StagedUpdateRequest too_many = staged(large, kLarge, stage.answer.stage, 8);
  too_many.update.height = int32_t(stage.answer.bytes / (kLarge * 4)) + 1;
  too_many.update.byte_count = uint64_t(kLarge) * 4 * too_many.update.height;
  wire::StagedUpdateRequest outside = staged(buffer, kSide, stage.answer.stage, 9);
  outside.update.left = 1;
  const uint64_t others_buffer = other.create(kSide, kSide, wire::kGlRgba, wire::kGlUnsignedByte);
  ASSERT_NE(others_buffer, 0u);
  const Lie lies[] = {
      {"no such stage", &guest, staged(buffer, kSide, stage.answer.stage + 1000, 10), -ENOENT},
      {"another connection's stage", &other, staged(others_buffer, kSide, stage.answer.stage, 11),
       -ENOENT},
      {"more than the stage holds", &guest, too_many, -EINVAL},
      {"outside the buffer", &guest, outside, -EINVAL},
      {"ticket 0", &guest, staged(buffer, kSide, stage.answer.stage, 0), -EINVAL},
  };
  for (const Lie& lie : lies) {
    const Reply reply = lie.sender->call(wire::Type::kStagedUpdate, lie.request);
    EXPECT_EQ(reply.status, lie.status) << lie.what;
    EXPECT_EQ(reply.bytes.size(), sizeof(wire::Answer)) << lie.what;
  }
  EXPECT_TRUE(same_pixels(inspector_.read_back(buffer), expected));

  // A stage of a size the host does not make, and stages beyond the
  // connection's budget, are refused with the stage's own record.
  EXPECT_EQ(ask_stage(guest, uint64_t{1} << 40).answer.status, -EINVAL);
  int refused = 0;
  for (int i = 0; i < 64 && refused == 0; ++i) {
    Stage more = ask_stage(guest, kStageBytes);
    ASSERT_EQ(more.reply.bytes.size(), sizeof(wire::StageAnswer));
    if (more.answer.status != 0) refused = more.answer.status;
  }
  EXPECT_EQ(refused, -ENOMEM);
  munmap(memory, length);

  // The connection's end takes its stages with it.
  guest_connection.reset();
  other_connection.reset();
  EXPECT_TRUE(eventually([&] { return inspector_.stats().live_buffers == 0; }));
}

// Stages are memory the host holds for a connection: charged against its
// memory budget as buffers are, and given back when it ends.
TEST(StagingBudget, StagesCountAgainstTheConnectionsMemory) {
  HostProcess host({"--max-connection-bytes", "262144"});
  ASSERT_TRUE(host.start()) << host.log();
  auto first = std::make_unique<RawClient>();
  ASSERT_TRUE(first->open(host.socket_path()));
  EXPECT_EQ(ask_stage(*first, kStageBytes).answer.status, 0);
  const Stage beyond = ask_stage(*first, 4 * kStageBytes);
  EXPECT_EQ(beyond.answer.status, wire::kBudgetRefusal);
  EXPECT_EQ(beyond.reply.bytes.size(), sizeof(wire::StageAnswer));
  // Buffers and stages share the budget.
  EXPECT_EQ(first->create(256, 200, wire::kGlRgba, wire::kGlUnsignedByte), 0u);
  first.reset();
  RawClient second;
  ASSERT_TRUE(second.open(host.socket_path()));
  EXPECT_TRUE(eventually([&] { return ask_stage(second, 3 * kStageBytes).answer.status == 0; }))
      << "what the first connection held is the host's again";
}

// Rectangles large enough to be packed in staging memory, drawn frame after
// frame and now and then as a whole buffer (which goes the other way): the
// host buffer ends as the guest drew it last, whichever way each came.
TEST_F(Staging, StagedAndDirectUploadsLandInTheOrderTheyWereMade) {
  constexpr int kWidth = 256, kHeight = 160;
  ZelClientBuffer* buffer = allocate(kWidth, kHeight, HAL_PIXEL_FORMAT_RGBA_8888);
  ASSERT_NE(buffer, nullptr);
  const Rect rect{8, 4, 200, 120};  // 96,000 bytes
  const Rect whole{0, 0, kWidth, kHeight};
  std::vector<unsigned char> expected;
  constexpr int kFrames = 40;
  for (int frame = 0; frame < kFrames; ++frame) {
    const bool is_whole = frame % 7 == 3;
    ASSERT_EQ(draw(module_, buffer, is_whole ? whole : rect, unsigned(frame)), 0) << frame;
    expected = with_rect_uploaded(buffer, is_whole ? whole : rect, expected);
  }
  EXPECT_TRUE(eventually([&] { return inspector_.stats().uploads >= kFrames; }));
  const wire::StatsAnswer stats = inspector_.stats();
  EXPECT_GT(stats.staged_uploads, 0u) << "the rectangles went by way of staging memory";
  EXPECT_TRUE(same_pixels(inspector_.read_back(buffer->hostId), expected));
}

// A staged update larger than a turn's bytes, from a connection that shares
// its serving thread, is copied over several turns: another guest's request
// that came with it is answered before the copy ends (the host's counters
// then show no upload yet), and the rows still land whole and in order.
TEST(StagedCopies, ALargeCopyGoesByTurnsWhenItsThreadIsShared) {
  constexpr int kWidth = 4096, kHeight = 1024;  // 16 MiB of RGBA: four turns' worth
  constexpr uint64_t kBytes = uint64_t(kWidth) * kHeight * 4;
  HostProcess host({"--inspect", "--serving-threads", "1"});
  ASSERT_TRUE(host.start()) << host.log();
  RawClient guest, other;
  ASSERT_TRUE(guest.open(host.socket_path()));  // first, so that its turn comes first
  ASSERT_TRUE(other.open(host.socket_path()));
  const uint64_t buffer = guest.create(kWidth, kHeight, wire::kGlRgba, wire::kGlUnsignedByte);
  ASSERT_NE(buffer, 0u);
  Stage stage = ask_stage(guest, kBytes);
  ASSERT_EQ(stage.answer.status, 0);
  ASSERT_TRUE(stage.reply.fd);
  Result<SharedMapping> mapped =
      SharedMapping::map(stage.reply.fd, wire::kStagePixelsOffset + kBytes, PROT_READ | PROT_WRITE);
  ASSERT_TRUE(mapped.ok());
  auto* memory = static_cast<unsigned char*>(mapped->data());
  for (size_t i = 0; i < kBytes; ++i) memory[wire::kStagePixelsOffset + i] = pattern_byte(i, 5);
  wire::StagedUpdateRequest update = staged(buffer, 0, stage.answer.stage, 1);
  update.update.width = kWidth;
  update.update.height = kHeight;
  update.update.byte_count = kBytes;
  update.update.header = wire::make_header(wire::Type::kStagedUpdate, sizeof update, 1, wire::kFlagAnswer);
  const wire::Header ask = wire::make_header(wire::Type::kStats, sizeof ask, 1, wire::kFlagAnswer);
  // Stopped, the host finds both requests waiting at once.
  host.signal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return is_stopped(host.pid()); }));
  ASSERT_TRUE(guest.send_raw(&update, sizeof update));
  ASSERT_TRUE(other.send_raw(&ask, sizeof ask));
  host.signal(SIGCONT);
  const Reply counters = other.receive();
  wire::StatsAnswer stats{};
  ASSERT_EQ(counters.bytes.size(), sizeof stats);
  std::memcpy(&stats, counters.bytes.data(), sizeof stats);
  EXPECT_EQ(stats.uploads, 0u) << "the other guest waited for the whole copy";
  EXPECT_EQ(guest.receive().status, 0);
  const std::vector<unsigned char> expected(memory + wire::kStagePixelsOffset,
                                            memory + wire::kStagePixelsOffset + kBytes);
  EXPECT_TRUE(other.read_back(buffer) == expected);
  EXPECT_EQ(other.stats().uploads, 1u);
}

}  // namespace
}  // namespace zel::test
