// Built for the guest (i686) and for the host (x86-64): both must lay every
// record out byte for byte as the tables below say.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zel_protocol.h"

namespace {

using namespace zel::wire;

// Copies the record's memory as it stands, so the tests compare raw bytes and not field values.
template <typename Record>
std::vector<unsigned char> bytes_of(const Record& record) {
  std::vector<unsigned char> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  return bytes;
}

// The bytes of the id and of the sequence all differ, so a wrong byte order or a moved field
// shows. The low byte comes first: 0x01020304 is expected as 04 03 02 01.
TEST(ProtocolLayout, UpdateRequestEncodesToTheFixedBytes) {
  UpdateRequest request{};
  request.header = make_header(Type::kUpdate, sizeof request, 0x01020304, kFlagAnswer);
  request.id = 0x1122334455667788ull;
  // Signed fields travel as 32-bit two's complement: -2 becomes FE FF FF FF.
  request.left = -2;
  request.top = 3;
  request.width = 0x100;
  request.height = 0x20;
  request.gl_format = kGlRgb;
  request.gl_type = kGlUnsignedShort565;
  // Does not fit in 32 bits: a field cut to four bytes would lose the 1 in the upper half.
  request.byte_count = 0x0000000100000002ull;
  const std::vector<unsigned char> expected = {
      0x5A, 0x54, 0x45, 0x4C,  0x07, 0, 0, 0,  64, 0, 0, 0,  0x04, 0x03, 0x02, 0x01,
      0x01, 0, 0, 0,  0, 0, 0, 0,
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
      0xFE, 0xFF, 0xFF, 0xFF,  0x03, 0, 0, 0,  0x00, 0x01, 0, 0,  0x20, 0, 0, 0,
      0x07, 0x19, 0, 0,  0x63, 0x83, 0, 0,
      0x02, 0, 0, 0, 0x01, 0, 0, 0};
  EXPECT_EQ(bytes_of(request), expected);
}

TEST(ProtocolLayout, AnswersEncodeToTheFixedBytes) {
  Answer answer{};
  answer.header = make_header(Type::kAnswer, sizeof answer, 9, 0);
  answer.status = -22;
  answer.request_type = static_cast<uint32_t>(Type::kCreate);
  answer.value = 0x0000000500000001ull;
  // Stored low byte first, the two words come out as the bytes 1 to 16 in order.
  answer.tag = {{0x0807060504030201ull, 0x100F0E0D0C0B0A09ull}};
  const std::vector<unsigned char> expected = {
      0x5A, 0x54, 0x45, 0x4C,  200, 0, 0, 0,  64, 0, 0, 0,  9, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,
      0xEA, 0xFF, 0xFF, 0xFF,  2, 0, 0, 0,
      0x01, 0, 0, 0, 0x05, 0, 0, 0,
      1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
      0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes_of(answer), expected);

  StatsAnswer stats{};
  stats.presented_id = 0xAABBCCDDEEFF0011ull;
  stats.connections = 3;
  const std::vector<unsigned char> tail = bytes_of(stats);
  // The low byte of connections sits at 80; presented_id fills the last eight of the 96 bytes, 88
  // to 95.
  EXPECT_EQ(tail[80], 3);
  EXPECT_EQ(std::vector<unsigned char>(tail.begin() + 88, tail.end()),
            (std::vector<unsigned char>{0x11, 0x00, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}));
}

// Inside a struct, i686 aligns a 64-bit member to four bytes and x86-64 to eight, so padding can
// make a record's size differ between the two builds. These numbers hold for both.
TEST(ProtocolLayout, EveryRecordHasOneSizeOnBothSides) {
  const std::pair<size_t, size_t> sizes[] = {
      {sizeof(Header), 24},        {sizeof(HelloRequest), 32}, {sizeof(CreateRequest), 40},
      {sizeof(IdRequest), 32},     {sizeof(UpdateRequest), 64}, {sizeof(Answer), 64},
      {sizeof(HelloAnswer), 48},   {sizeof(MapAnswer), 56},    {sizeof(StatsAnswer), 96},
      {sizeof(StageRequest), 32},  {sizeof(StageAnswer), 48},  {sizeof(StagedUpdateRequest), 80},
      {sizeof(StageControl), 8},  {sizeof(ComebackRequest), 72}, {sizeof(HoldTag), 16},
      {sizeof(Rect), 16},         {sizeof(ComposeLayer), 72}, {sizeof(ComposeRequest), 32},
      {sizeof(RingControl), 16},  {sizeof(RingRecord), 40}};
  for (const auto& [actual, expected] : sizes) EXPECT_EQ(actual, expected);
  // Sizes alone would miss two fields of equal width trading places, so some offsets are pinned as
  // well.
  EXPECT_EQ(offsetof(CreateRequest, gl_type), 36u);
  EXPECT_EQ(offsetof(MapAnswer, width), 28u);
  EXPECT_EQ(offsetof(HelloRequest, pid), 28u);
  EXPECT_EQ(offsetof(StagedUpdateRequest, stage), 64u);
}

// Compares only the used part of the message: a 32-byte head and one 72-byte layer make 104, the
// length also expected in the header.
TEST(ProtocolLayout, ComposeListEncodesToTheFixedBytes) {
  ComposeMessage message{};
  message.head.header = make_header(Type::kCompose, compose_message_bytes(1), 5, kFlagAnswer);
  message.head.layer_count = 1;
  ComposeLayer& layer = message.layers[0];
  layer.id = 0x1122334455667788ull;
  layer.tag = {{0x0807060504030201ull, 0x100F0E0D0C0B0A09ull}};
  layer.crop = {1, 2, 0x103, -4};
  layer.frame = {-5, 6, 7, 0x10008};
  layer.blending = static_cast<uint32_t>(Blending::kCoverage);
  layer.plane_alpha = 0x80;
  layer.transform = kTransformFlipH | kTransformRotate90;
  std::vector<unsigned char> sent(compose_message_bytes(1));
  std::memcpy(sent.data(), &message, sent.size());
  const std::vector<unsigned char> expected = {
      0x5A, 0x54, 0x45, 0x4C,  13, 0, 0, 0,  104, 0, 0, 0,  5, 0, 0, 0,  1, 0, 0, 0,  0, 0, 0, 0,
      1, 0, 0, 0,  0, 0, 0, 0,
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
      1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
      1, 0, 0, 0,  2, 0, 0, 0,  0x03, 0x01, 0, 0,  0xFC, 0xFF, 0xFF, 0xFF,
      0xFB, 0xFF, 0xFF, 0xFF,  6, 0, 0, 0,  7, 0, 0, 0,  0x08, 0, 0x01, 0,
      3, 0, 0, 0,  0x80, 0, 0, 0,  5, 0, 0, 0,  0, 0, 0, 0};
  EXPECT_EQ(sent, expected);
  // The largest message is a head with a full list of layers, so this limit must grow with
  // kMaxComposeLayers.
  EXPECT_EQ(kMaxMessageBytes, 32u + 72u * kMaxComposeLayers);
  EXPECT_EQ(offsetof(HelloAnswer, max_layers), 40u);
  // The ring's words as both sides address them.
  EXPECT_EQ(offsetof(RingControl, awake_until), 8u);
  EXPECT_EQ(offsetof(RingRecord, left), 8u);
  EXPECT_EQ(offsetof(RingRecord, byte_count), 32u);
}

TEST(ProtocolLayout, PixelSizesAndProductsAreChecked) {
  EXPECT_EQ(bytes_per_pixel(kGlRgba, kGlUnsignedByte), 4u);
  EXPECT_EQ(bytes_per_pixel(kGlRgb, kGlUnsignedByte), 3u);
  EXPECT_EQ(bytes_per_pixel(kGlRgb, kGlUnsignedShort565), 2u);
  // An unsupported pair gives 0, even though each half is accepted in another pair.
  EXPECT_EQ(bytes_per_pixel(kGlRgba, kGlUnsignedShort565), 0u);
  EXPECT_EQ(bytes_per_pixel(0x80E1 /* BGRA */, kGlUnsignedByte), 0u);
  uint64_t bytes = 0;
  // (2^31 - 1) squared times 4 is 2^64 - 2^34 + 4, which still fits in 64 bits. Times 8 it does
  // not, and the function must then return false, as it must for a negative side.
  EXPECT_TRUE(rectangle_bytes(0x7FFFFFFF, 0x7FFFFFFF, 4, &bytes));
  EXPECT_EQ(bytes, 0xFFFFFFFC00000004ull);
  EXPECT_FALSE(rectangle_bytes(-1, 1, 4, &bytes));
  EXPECT_FALSE(rectangle_bytes(0x7FFFFFFF, 0x7FFFFFFF, 8, &bytes));
}

}  // namespace
