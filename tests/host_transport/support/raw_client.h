// A guest that speaks the wire protocol by hand: for reading host buffers
// back, asking for the host's counters and sending malformed messages.
#ifndef ZEL_TESTS_RAW_CLIENT_H
#define ZEL_TESTS_RAW_CLIENT_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shared_mapping.h"
#include "unique_fd.h"
#include "zel_protocol.h"

namespace zel::test {

struct Reply {
  int32_t status = 1;      // the answer's status; 1 when no answer came
  uint64_t value = 0;
  wire::HoldTag tag{};      // an Answer's
  std::vector<unsigned char> bytes;
  UniqueFd fd;              // the descriptor that came with it, if any
};

class RawClient {
 public:
  bool connect(const std::string& path);
  // Connects and says hello with the protocol version.
  bool open(const std::string& path);

  // Sends bytes as one message, optionally with a descriptor.
  bool send_raw(const void* bytes, size_t length, int fd = -1);
  // The next message from the host, waiting at most two seconds.
  Reply receive();
  // Fills in the header (answer wanted; every request begins with it),
  // sends and waits for the reply.
  template <typename Request>
  Reply call(wire::Type type, Request request) {
    const wire::Header header =
        wire::make_header(type, sizeof request, ++sequence_, wire::kFlagAnswer);
    std::memcpy(&request, &header, sizeof header);
    if (!send_raw(&request, sizeof request)) return Reply{};
    return receive();
  }
  Reply call_header_only(wire::Type type);

  int32_t hello(uint32_t version);
  uint64_t create(int32_t width, int32_t height, uint32_t gl_format, uint32_t gl_type);
  int32_t update(uint64_t id, int32_t left, int32_t top, int32_t width, int32_t height,
                 uint32_t gl_format, uint32_t gl_type, uint64_t byte_count);
  int32_t post_and_wait();
  // Brings back a buffer held on an earlier connection, showing `tag`.
  Reply comeback(uint64_t id, wire::Held held, const wire::HoldTag& tag, int32_t width = 0,
                 int32_t height = 0, uint32_t gl_format = 0, uint32_t gl_type = 0,
                 uint32_t flags = 0);
  wire::StatsAnswer stats();
  // The host buffer's pixels through inspection (a host with --inspect);
  // empty when the host refuses. Compare them with same_pixels() (same_pixels.h).
  std::vector<unsigned char> read_back(uint64_t id);
  // The buffer's memory file mapped read-write (it must be this client's);
  // nothing when the host refuses.
  SharedMapping map(uint64_t id);
  // The buffer's memory file itself; nothing when the host refuses.
  UniqueFd memory_file(uint64_t id);

  int socket() const { return socket_.get(); }

 private:
  UniqueFd socket_;
  uint32_t sequence_ = 0;
};

}  // namespace zel::test

#endif
