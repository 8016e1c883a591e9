// A guest that speaks the wire protocol by hand: for reading host buffers
// back, asking for the host's counters and sending malformed messages.
#ifndef ZEL_TESTS_RAW_CLIENT_H
#define ZEL_TESTS_RAW_CLIENT_H

#include <cstdint>
#include <string>
#include <vector>

#include "zel_protocol.h"

namespace zel::test {

struct Reply {
  int32_t status = 1;      // the answer's status; 1 when no answer came
  uint64_t value = 0;
  std::vector<unsigned char> bytes;
  int fd = -1;              // a descriptor that came with it (the caller closes it)
};

class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connect(const std::string& path);
  // Connects and says hello with the protocol version.
  bool open(const std::string& path);
  void close();

  // Sends bytes as one message, optionally with a descriptor.
  bool send_raw(const void* bytes, size_t length, int fd = -1);
  // The next message from the host, waiting at most two seconds.
  Reply receive();
  // Fills in the header (answer wanted), sends and waits for the reply.
  template <typename Request>
  Reply call(wire::Type type, Request request) {
    request.header = wire::make_header(type, sizeof request, ++sequence_, wire::kFlagAnswer);
    if (!send_raw(&request, sizeof request)) return Reply{};
    return receive();
  }
  Reply call_header_only(wire::Type type);

  int32_t hello(uint32_t version);
  uint64_t create(int32_t width, int32_t height, uint32_t gl_format, uint32_t gl_type);
  int32_t update(uint64_t id, int32_t left, int32_t top, int32_t width, int32_t height,
                 uint32_t gl_format, uint32_t gl_type, uint64_t byte_count);
  int32_t post_and_wait();
  wire::StatsAnswer stats();
  // The host buffer's pixels through inspection (a host with --inspect);
  // empty when the host refuses.
  std::vector<unsigned char> read_back(uint64_t id);
  // Maps the buffer's memory file read-write (it must be this client's).
  unsigned char* map(uint64_t id, size_t& length);
  // The buffer's memory file itself, or -1; the caller closes it.
  int memory_file(uint64_t id);

  int socket() const { return socket_; }

 private:
  int socket_ = -1;
  uint32_t sequence_ = 0;
};

}  // namespace zel::test

#endif
