// Drives zel-host's message decoder and dispatcher with arbitrary messages
// from several connections at once, over the host's real buffer table, and
// checks every answer it sends back and that a connection's end releases
// everything it held.
//
// An input is a sequence of steps. Each step names a connection (up to four,
// each a socket pair whose far end the harness reads) and either sends raw
// bytes as one message, sends a request of one type whose fields come from
// the input (with ids taken from the host's own earlier answers, so that the
// buffers it made can be named again), brings back a buffer or a
// registration with a tag the host handed out (as a guest does on a new
// connection), or ends the connection.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "fuzz_check.h"
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "log.h"
#include "message_io.h"
#include "options.h"
#include "random_request.h"
#include "requests.h"
#include "server.h"
#include "zel_protocol.h"

namespace {

namespace wire = zel::wire;
using zel::host::ConnectionId;
using zel::host::Server;
using zel::Result;
using zel::UniqueFd;

// The size of the record that must answer these bytes, by the protocol's rule.
size_t answer_bytes_for(const void* bytes, size_t length) {
  wire::Header header{};
  if (length >= sizeof header) std::memcpy(&header, bytes, sizeof header);
  return wire::answer_bytes_for(header.type, length);
}

constexpr size_t kConnections = 4;
constexpr uint64_t kMaxBufferBytes = 8u << 20;
// A message a guest can send: a little beyond what the host accepts.
constexpr size_t kMaxSentBytes = wire::kMaxMessageBytes + 64;

// A small display, so that posts present buffers the fuzzer can make.
zel::host::Options fuzz_options() {
  zel::host::Options options;
  options.display_width = 8;
  options.display_height = 6;
  options.budgets.bytes = kMaxBufferBytes;
  options.gl_transport = 1;
  options.inspect = true;
  return options;
}

struct Guest {
  ConnectionId id = 0;
  UniqueFd far_end;  // the guest's side: answers arrive here
  uint32_t sequence = 0;
};

class Harness {
 public:
  Harness() : options_(fuzz_options()), server_(options_) {
    std::atexit([] {
      std::fprintf(stderr, "host_fuzzer: %llu messages in %llu inputs\n",
                   static_cast<unsigned long long>(messages_), static_cast<unsigned long long>(inputs_));
    });
  }

  void run(FuzzedDataProvider& input) {
    ++inputs_;
    ids_.clear();
    held_.clear();
    while (input.remaining_bytes() > 0) {
      Guest& guest = guests_[input.ConsumeIntegralInRange<size_t>(0, kConnections - 1)];
      switch (input.ConsumeIntegralInRange<int>(0, 10)) {
        case 0: send_raw(guest, input); break;
        case 1: end(guest); break;
        case 2: send_comeback(guest, input); break;
        default: send_request(guest, input); break;
      }
    }
    for (Guest& guest : guests_) end(guest);
    CHECK(server_.store().live_buffers() == 0);
    CHECK(server_.store().buffer_bytes() == 0);
  }

 private:
  Guest& connected(Guest& guest) {
    if (guest.id != 0) return guest;
    int ends[2];
    CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) == 0);
    guest.far_end.reset(ends[1]);
    guest.id = server_.adopt_connection(UniqueFd(ends[0]), getpid(), getuid());
    guest.sequence = 0;
    return guest;
  }

  void end(Guest& guest) {
    if (guest.id == 0) return;
    server_.close_connection(guest.id);
    guest.id = 0;
    guest.far_end.reset();
  }

  void deliver(Guest& guest, const void* bytes, size_t length, bool with_descriptor) {
    connected(guest);
    ++messages_;
    server_.handle_message(guest.id, bytes, length, with_descriptor);
    answered_tag_.reset();
    if (!drain(guest, answer_bytes_for(bytes, length))) {  // the host ended the connection
      guest.id = 0;
      guest.far_end.reset();
    }
    learn_holding(bytes, length);
    CHECK(server_.store().buffer_bytes() <= kMaxBufferBytes);
  }

  // Reads every answer the host sent and checks its frame; false when the
  // host closed the connection.
  bool drain(Guest& guest, size_t expected_size) {
    for (;;) {
      alignas(8) unsigned char bytes[wire::kMaxMessageBytes + 1];
      Result<wire::Delivery> delivery =
          wire::receive_message(guest.far_end.get(), bytes, sizeof bytes, MSG_DONTWAIT);
      if (!delivery.ok()) return true;
      const size_t got = delivery->length;
      if (got == 0) return false;
      CHECK(!delivery->truncated && delivery->descriptors.size() <= 1);
      const UniqueFd handed =
          delivery->descriptors.empty() ? UniqueFd() : std::move(delivery->descriptors.front());
      CHECK(got <= wire::kMaxMessageBytes && got >= sizeof(wire::Header) + 4);
      wire::Header header;
      std::memcpy(&header, bytes, sizeof header);
      CHECK(header.magic == wire::kMagic);
      CHECK(header.type == uint32_t(wire::Type::kAnswer));
      CHECK(header.length == size_t(got));
      CHECK(size_t(got) == expected_size);
      int32_t status;
      std::memcpy(&status, bytes + sizeof header, sizeof status);
      CHECK(status <= 0);
      if (size_t(got) == sizeof(wire::Answer)) {
        wire::Answer answer;
        std::memcpy(&answer, bytes, sizeof answer);
        if (answer.request_type == uint32_t(wire::Type::kCreate) && status == 0) {
          CHECK(answer.value != 0);
          ids_.push_back(answer.value);
        }
        if (status == 0) answered_tag_ = {answer.value, answer.tag};
        if (answer.request_type == uint32_t(wire::Type::kComeback) && status == 0 &&
            answer.value == wire::kComebackFill) {
          CHECK(handed);  // the buffer's new memory file, to fill
          continue;
        }
      }
      if (size_t(got) == sizeof(wire::MapAnswer) && status == 0) {
        wire::MapAnswer answer;
        std::memcpy(&answer, bytes, sizeof answer);
        struct stat file {};
        if (answer.byte_count != 0) {
          CHECK(handed && fstat(handed.get(), &file) == 0);
          CHECK(uint64_t(file.st_size) >= answer.byte_count);
        }
      } else {
        CHECK(!handed);  // only maps and inspections hand out descriptors
      }
    }
  }

  // What a create or register that was answered handed out: the tag, and
  // what a comeback must show with it.
  void learn_holding(const void* bytes, size_t length) {
    if (!answered_tag_) return;
    wire::Header header{};
    std::memcpy(&header, bytes, sizeof header);  // answered: it had a header
    wire::ComebackRequest held{};
    held.tag = answered_tag_->second;
    if (header.type == uint32_t(wire::Type::kCreate) && length == sizeof(wire::CreateRequest)) {
      wire::CreateRequest create;
      std::memcpy(&create, bytes, sizeof create);
      held.id = answered_tag_->first;
      held.width = create.width;
      held.height = create.height;
      held.gl_format = create.gl_format;
      held.gl_type = create.gl_type;
      held.held = uint32_t(wire::Held::kCreated);
    } else if (header.type == uint32_t(wire::Type::kRegister) && length == sizeof(wire::IdRequest)) {
      wire::IdRequest registered;
      std::memcpy(&registered, bytes, sizeof registered);
      held.id = registered.id;
      held.held = uint32_t(wire::Held::kRegistered);
    } else {
      return;
    }
    if (held_.size() < 64) held_.push_back(held);
  }

  // A buffer or registration brought back with a tag the host handed out,
  // on any connection, now and then with one bit of it changed.
  void send_comeback(Guest& guest, FuzzedDataProvider& input) {
    if (held_.empty()) return send_request(guest, input);
    wire::ComebackRequest request = held_[input.ConsumeIntegralInRange<size_t>(0, held_.size() - 1)];
    request.flags = input.ConsumeIntegral<uint32_t>();
    if (input.ConsumeIntegralInRange<int>(0, 7) == 0)
      request.tag.words[input.ConsumeBool()] ^= uint64_t{1} << input.ConsumeIntegralInRange<int>(0, 63);
    request.header = wire::make_header(wire::Type::kComeback, sizeof request, ++guest.sequence,
                                       input.ConsumeBool() ? wire::kFlagAnswer : 0);
    deliver(guest, &request, sizeof request, false);
  }

  void send_raw(Guest& guest, FuzzedDataProvider& input) {
    const bool with_descriptor = input.ConsumeBool();
    const std::string bytes = input.ConsumeRandomLengthString(kMaxSentBytes);
    deliver(guest, bytes.data(), bytes.size(), with_descriptor);
  }

  // An id the host gave out, or any value.
  uint64_t some_id(FuzzedDataProvider& input) {
    if (!ids_.empty() && input.ConsumeBool())
      return ids_[input.ConsumeIntegralInRange<size_t>(0, ids_.size() - 1)];
    return input.ConsumeIntegral<uint64_t>();
  }

  // The input as the request generator draws from it.
  struct Draw {
    FuzzedDataProvider& input;
    uint32_t pick(uint32_t below) { return input.ConsumeIntegralInRange<uint32_t>(0, below - 1); }
    uint32_t word() { return input.ConsumeIntegral<uint32_t>(); }
  };

  void send_request(Guest& guest, FuzzedDataProvider& input) {
    Draw draw{input};
    zel::test::RandomRequest request =
        zel::test::random_request(draw, [&] { return some_id(input); });
    const wire::Type type = request.type;
    unsigned char* bytes = request.bytes.data();
    size_t length = request.bytes.size();
    // Mostly a well-formed frame; sometimes a header that lies.
    wire::Header header = wire::make_header(type, uint32_t(length), ++guest.sequence,
                                            input.ConsumeBool() ? wire::kFlagAnswer : 0);
    if (input.ConsumeIntegralInRange<int>(0, 7) == 0) {
      header.length = input.ConsumeIntegral<uint32_t>();
      header.flags = input.ConsumeIntegral<uint32_t>();
      header.reserved = input.ConsumeIntegral<uint32_t>();
      length = input.ConsumeIntegralInRange<size_t>(0, length);
    }
    std::memcpy(bytes, &header, std::min(sizeof header, length));
    const bool with_descriptor = input.ConsumeIntegralInRange<int>(0, 15) == 0;
    deliver(guest, bytes, length, with_descriptor);
  }

  const zel::host::Options options_;
  Server server_;
  std::array<Guest, kConnections> guests_;
  std::vector<uint64_t> ids_;
  std::vector<wire::ComebackRequest> held_;  // what comebacks may show
  std::optional<std::pair<uint64_t, wire::HoldTag>> answered_tag_;  // of the last request
  // For the figures printed at exit.
  static inline uint64_t messages_ = 0;
  static inline uint64_t inputs_ = 0;
};

}  // namespace

// The host logs every refused message; here each line is formatted, so that
// a bad argument still shows, and dropped, so that millions of them cost
// nothing. This definition takes the place of the host's log.cpp.
void zel::host::log_line(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
}
void zel::host::flush_log() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One host for the whole run, as a real one serves guest after guest.
  static Harness* harness = new Harness;
  FuzzedDataProvider input(data, size);
  harness->run(input);
  return 0;
}
