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

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

bool RawClient::connect(const std::string& path) {
  close();
  socket_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool RawClient::open(const std::string& path) {
  return connect(path) && hello(wire::kVersion) == 0;
}

bool RawClient::send_raw(const void* bytes, size_t length, int fd) {
  return wire::send_message(socket_, bytes, length, fd, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

Reply RawClient::receive() {
  Reply reply;
  pollfd ready{socket_, POLLIN, 0};
  if (poll(&ready, 1, 2000) != 1) return reply;
  reply.bytes.resize(wire::kMaxMessageBytes);
  iovec part{reply.bytes.data(), reply.bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(socket_, &message, MSG_CMSG_CLOEXEC);
  if (got <= 0) {
    reply.bytes.clear();
    return reply;
  }
  reply.bytes.resize(static_cast<size_t>(got));
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
      std::memcpy(&reply.fd, CMSG_DATA(c), sizeof reply.fd);
  // Every answer begins with the header and the status.
  if (reply.bytes.size() >= sizeof(wire::Header) + sizeof(int32_t))
    std::memcpy(&reply.status, reply.bytes.data() + sizeof(wire::Header), sizeof reply.status);
  if (reply.bytes.size() == sizeof(wire::Answer)) {
    wire::Answer answer;
    std::memcpy(&answer, reply.bytes.data(), sizeof answer);
    reply.value = answer.value;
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
  wire::CreateRequest request{};
  request.width = width;
  request.height = height;
  request.gl_format = gl_format;
  request.gl_type = gl_type;
  const Reply reply = call(wire::Type::kCreate, request);
  return reply.status == 0 ? reply.value : 0;
}

int32_t RawClient::update(uint64_t id, int32_t left, int32_t top, int32_t width, int32_t height,
                          uint32_t gl_format, uint32_t gl_type, uint64_t byte_count) {
  wire::UpdateRequest request{};
  request.id = id;
  request.left = left;
  request.top = top;
  request.width = width;
  request.height = height;
  request.gl_format = gl_format;
  request.gl_type = gl_type;
  request.byte_count = byte_count;
  return call(wire::Type::kUpdate, request).status;
}

int32_t RawClient::post_and_wait() { return call_header_only(wire::Type::kPost).status; }

wire::StatsAnswer RawClient::stats() {
  wire::StatsAnswer stats{};
  stats.status = 1;
  const Reply reply = call_header_only(wire::Type::kStats);
  if (reply.bytes.size() == sizeof stats) std::memcpy(&stats, reply.bytes.data(), sizeof stats);
  return stats;
}

std::vector<unsigned char> RawClient::read_back(uint64_t id) {
  wire::IdRequest request{};
  request.id = id;
  const Reply reply = call(wire::Type::kInspect, request);
  std::vector<unsigned char> pixels;
  if (reply.status != 0 || reply.bytes.size() != sizeof(wire::MapAnswer) || reply.fd < 0)
    return pixels;
  wire::MapAnswer answer;
  std::memcpy(&answer, reply.bytes.data(), sizeof answer);
  pixels.resize(static_cast<size_t>(answer.byte_count));
  void* address = mmap(nullptr, pixels.size(), PROT_READ, MAP_SHARED, reply.fd, 0);
  ::close(reply.fd);
  if (address == MAP_FAILED) return {};
  std::memcpy(pixels.data(), address, pixels.size());
  munmap(address, pixels.size());
  return pixels;
}

unsigned char* RawClient::map(uint64_t id, size_t& length) {
  wire::IdRequest request{};
  request.id = id;
  const Reply reply = call(wire::Type::kMap, request);
  if (reply.status != 0 || reply.bytes.size() != sizeof(wire::MapAnswer) || reply.fd < 0)
    return nullptr;
  wire::MapAnswer answer;
  std::memcpy(&answer, reply.bytes.data(), sizeof answer);
  length = static_cast<size_t>(answer.byte_count);
  void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, reply.fd, 0);
  ::close(reply.fd);
  return address == MAP_FAILED ? nullptr : static_cast<unsigned char*>(address);
}

int RawClient::memory_file(uint64_t id) {
  wire::IdRequest request{};
  request.id = id;
  const Reply reply = call(wire::Type::kMap, request);
  if (reply.status == 0) return reply.fd;
  if (reply.fd >= 0) ::close(reply.fd);
  return -1;
}

}  // namespace zel::test
