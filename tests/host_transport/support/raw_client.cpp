/*
 * Speaks the wire protocol to a host directly over a Unix socket, one request and one answer at a
 * time. The typed calls fill in a request, send it and pick what they return out of the Reply that
 * receive() builds. Answers are not matched to requests by sequence number, so each one has to be
 * taken before the next request goes out. Calls that hand out pixels also map the descriptor that
 * came with the answer.
 */
#include "raw_client.h"

#include "message_io.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace zel::test {

bool RawClient::connect(const std::string& path) {
  socket_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Status 0 from the hello means the host accepted this version. After connect() alone, the
// greeting is left to the caller.
bool RawClient::open(const std::string& path) {
  return connect(path) && hello(wire::kVersion) == 0;
}

bool RawClient::send_raw(const void* bytes, size_t length, int fd) {
  // MSG_NOSIGNAL makes a send to a closed peer fail instead of killing the test process with
  // SIGPIPE.
  return wire::send_message(socket_.get(), bytes, length, fd, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

Reply RawClient::receive() {
  Reply reply;
  pollfd ready{socket_.get(), POLLIN, 0};
  // A silent host costs two seconds, not a hung test: a timeout or a poll error returns the Reply
  // as constructed.
  if (poll(&ready, 1, 2000) != 1) return reply;
  // Room for the largest message, since a packet socket drops whatever does not fit. The later
  // resize to the received length lets callers tell answers apart by size.
  reply.bytes.resize(wire::kMaxMessageBytes);
  Result<wire::Delivery> got =
      wire::receive_message(socket_.get(), reply.bytes.data(), reply.bytes.size(), 0);
  if (!got.ok() || got->length == 0) {
    reply.bytes.clear();
    return reply;
  }
  reply.bytes.resize(got->length);
  if (!got->descriptors.empty()) reply.fd = std::move(got->descriptors.back());
  // Every answer begins with the header and the status.
  if (reply.bytes.size() >= sizeof(wire::Header) + sizeof(int32_t))
    std::memcpy(&reply.status, reply.bytes.data() + sizeof(wire::Header), sizeof reply.status);
  // Only the plain 64-byte answer carries value and tag here; a 56-byte MapAnswer or a 96-byte
  // StatsAnswer leaves both untouched.
  if (reply.bytes.size() == sizeof(wire::Answer)) {
    wire::Answer answer;
    std::memcpy(&answer, reply.bytes.data(), sizeof answer);
    reply.value = answer.value;
    reply.tag = answer.tag;
  }
  return reply;
}

Reply RawClient::call_header_only(wire::Type type) {
  const wire::Header header =
      wire::make_header(type, sizeof(wire::Header), ++sequence_, wire::kFlagAnswer);
  if (!send_raw(&header, sizeof header)) return Reply{};
  return receive();
}

int32_t RawClient::hello(uint32_t version) {
  wire::HelloRequest request{};
  request.version = version;
  request.pid = static_cast<uint32_t>(getpid());
  return call(wire::Type::kHello, request).status;
}

uint64_t RawClient::create(int32_t width, int32_t height, uint32_t gl_format, uint32_t gl_type) {
  wire::CreateRequest request{{}, width, height, gl_format, gl_type};
  const Reply reply = call(wire::Type::kCreate, request);
  return reply.status == 0 ? reply.value : 0;
}

// byte_count is sent as given, not worked out from the rectangle, so a test can make the two
// disagree.
int32_t RawClient::update(uint64_t id, int32_t left, int32_t top, int32_t width, int32_t height,
                          uint32_t gl_format, uint32_t gl_type, uint64_t byte_count) {
  wire::UpdateRequest request{{}, id, left, top, width, height, gl_format, gl_type, byte_count};
  return call(wire::Type::kUpdate, request).status;
}

Reply RawClient::comeback(uint64_t id, wire::Held held, const wire::HoldTag& tag, int32_t width,
                          int32_t height, uint32_t gl_format, uint32_t gl_type, uint32_t flags) {
  wire::ComebackRequest request{};
  request.id = id;
  request.width = width;
  request.height = height;
  request.gl_format = gl_format;
  request.gl_type = gl_type;
  request.held = static_cast<uint32_t>(held);
  request.flags = flags;
  request.tag = tag;
  return call(wire::Type::kComeback, request);
}

int32_t RawClient::post_and_wait() { return call_header_only(wire::Type::kPost).status; }

wire::StatsAnswer RawClient::stats() {
  wire::StatsAnswer stats{};
  // Stays 1 unless a full StatsAnswer arrives, so a missing or shorter answer does not read as
  // success.
  stats.status = 1;
  const Reply reply = call_header_only(wire::Type::kStats);
  if (reply.bytes.size() == sizeof stats) std::memcpy(&stats, reply.bytes.data(), sizeof stats);
  return stats;
}

// Returns a copy of the pixels, which outlives the read-only mapping made here; empty if any step
// fails.
std::vector<unsigned char> RawClient::read_back(uint64_t id) {
  wire::IdRequest request{{}, id};
  const Reply reply = call(wire::Type::kInspect, request);
  std::vector<unsigned char> pixels;
  if (reply.status != 0 || reply.bytes.size() != sizeof(wire::MapAnswer) || !reply.fd)
    return pixels;
  wire::MapAnswer answer;
  std::memcpy(&answer, reply.bytes.data(), sizeof answer);
  const Result<SharedMapping> mapped =
      SharedMapping::map(reply.fd, static_cast<size_t>(answer.byte_count), PROT_READ);
  if (!mapped.ok()) return pixels;
  pixels.assign(mapped->data(), mapped->data() + mapped->length());
  return pixels;
}

// Unlike read_back(), asks with kMap and returns the mapping itself, open for writing. On failure
// the mapping is an empty one.
SharedMapping RawClient::map(uint64_t id) {
  wire::IdRequest request{{}, id};
  const Reply reply = call(wire::Type::kMap, request);
  if (reply.status != 0 || reply.bytes.size() != sizeof(wire::MapAnswer) || !reply.fd)
    return {};
  wire::MapAnswer answer;
  std::memcpy(&answer, reply.bytes.data(), sizeof answer);
  Result<SharedMapping> mapped =
      SharedMapping::map(reply.fd, static_cast<size_t>(answer.byte_count), PROT_READ | PROT_WRITE);
  return mapped.ok() ? std::move(*mapped) : SharedMapping();
}


UniqueFd RawClient::memory_file(uint64_t id) {
  wire::IdRequest request{{}, id};
  // Not const, so that the descriptor can be moved out to the caller, who maps it if needed.
  Reply reply = call(wire::Type::kMap, request);
  return reply.status == 0 ? std::move(reply.fd) : UniqueFd();
}

}  // namespace zel::test
