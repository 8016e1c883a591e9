// Requests of every type with fields drawn plausible or wild, for the host
// fuzzer and the hostile guests alike. Each comes framed: a header naming its
// type and its record's length, with sequence 0 and no flags, which the
// sender sets (or makes lie) as it likes.
#ifndef ZEL_TESTS_RANDOM_REQUEST_H
#define ZEL_TESTS_RANDOM_REQUEST_H

#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "zel_protocol.h"

namespace zel::test {

struct RandomRequest {
  wire::Type type;
  std::vector<unsigned char> bytes;  // header and record
};

// `draw` gives `uint32_t pick(uint32_t below)` (0 to below - 1) and
// `uint32_t word()`; `some_id()` gives a buffer id to name. The answer type
// is among the types: a guest may send anything.
template <typename Draw, typename SomeId>
RandomRequest random_request(Draw& draw, SomeId&& some_id) {
  static constexpr wire::Type kTypes[] = {
      wire::Type::kHello,      wire::Type::kCreate,      wire::Type::kDestroy,
      wire::Type::kRegister,   wire::Type::kUnregister,  wire::Type::kMap,
      wire::Type::kUpdate,     wire::Type::kPost,        wire::Type::kGlTransport,
      wire::Type::kInspect,    wire::Type::kStats,       wire::Type::kAnswer,
      wire::Type::kComeback};
  static constexpr uint32_t kFormats[] = {wire::kGlRgba, wire::kGlRgb, 0x1909};
  static constexpr uint32_t kTypesOfPixel[] = {wire::kGlUnsignedByte, wire::kGlUnsignedShort565};
  auto wild = [&] { return draw.pick(4) == 0; };
  auto side = [&] { return wild() ? int32_t(draw.word()) : int32_t(draw.pick(40)) - 2; };
  auto gl_format = [&] { return wild() ? draw.word() : kFormats[draw.pick(std::size(kFormats))]; };
  auto gl_type = [&] {
    return wild() ? draw.word() : kTypesOfPixel[draw.pick(std::size(kTypesOfPixel))];
  };

  RandomRequest request{kTypes[draw.pick(std::size(kTypes))], {}};
  request.bytes.resize(sizeof(wire::Header));
  auto body = [&](const auto& record) {
    request.bytes.resize(sizeof record);
    std::memcpy(request.bytes.data(), &record, sizeof record);
  };
  switch (request.type) {
    case wire::Type::kHello: {
      wire::HelloRequest hello{};
      hello.version = wild() ? draw.word() : wire::kVersion;
      hello.pid = draw.word();
      body(hello);
      break;
    }
    case wire::Type::kCreate: {
      wire::CreateRequest create{};
      create.width = side();
      create.height = side();
      create.gl_format = gl_format();
      create.gl_type = gl_type();
      body(create);
      break;
    }
    case wire::Type::kUpdate: {
      wire::UpdateRequest update{};
      update.id = some_id();
      update.left = side();
      update.top = side();
      update.width = side();
      update.height = side();
      update.gl_format = gl_format();
      update.gl_type = gl_type();
      uint64_t natural = 0;
      wire::rectangle_bytes(update.width, update.height,
                            wire::bytes_per_pixel(update.gl_format, update.gl_type), &natural);
      update.byte_count = wild() ? (uint64_t{draw.word()} << 32 | draw.word()) : natural;
      body(update);
      break;
    }
    case wire::Type::kDestroy:
    case wire::Type::kRegister:
    case wire::Type::kUnregister:
    case wire::Type::kMap:
    case wire::Type::kInspect: {
      wire::IdRequest id_request{};
      id_request.id = some_id();
      body(id_request);
      break;
    }
    case wire::Type::kComeback: {
      wire::ComebackRequest comeback{};
      comeback.id = some_id();
      comeback.width = side();
      comeback.height = side();
      comeback.gl_format = gl_format();
      comeback.gl_type = gl_type();
      comeback.held = draw.pick(4);
      comeback.flags = draw.word();
      comeback.tag = {{uint64_t{draw.word()} << 32 | draw.word(), uint64_t{draw.word()} << 32 | draw.word()}};
      body(comeback);
      break;
    }
    default:  // the header is the whole request
      break;
  }
  const wire::Header header =
      wire::make_header(request.type, uint32_t(request.bytes.size()), 0, 0);
  std::memcpy(request.bytes.data(), &header, sizeof header);
  return request;
}

}  // namespace zel::test

#endif
