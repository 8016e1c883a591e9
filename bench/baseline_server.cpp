// zel-baseline-server: the least a host must do for the many-guests
// benchmark, as the baseline that zel-host is measured beside. One thread per
// client, blocking reads, no checks beyond a message's size: it makes and
// maps the same memory files and answers with the same records as zel-host,
// and keeps nothing else (no budgets, no presentation, no logs). It is not a
// host for real guests.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "message_io.h"
#include "page_size.h"
#include "shared_mapping.h"
#include "unique_fd.h"
#include "requests.h"
#include "zel_protocol.h"

namespace {

using namespace zel::wire;

// Held through shared_ptr, so one client's thread can still be sending the descriptor while
// another's erases the entry; the file and its mapping go with the last holder.
struct Buffer {
  zel::UniqueFd memory_file;
  zel::SharedMapping pixels;
  MapAnswer geometry{};
};

// Guards the map alone, not the records in it: create() fills a Buffer completely before inserting
// it, and nothing writes to one afterwards.
std::mutex buffers_mutex;
std::map<uint64_t, std::shared_ptr<Buffer>> buffers;
// Starts at 1 because create() returns 0 for failure.
std::atomic<uint64_t> next_id{1};

// The record is zeroed first, so a field the caller leaves unset goes out as 0. Echoing the
// request's sequence ties the answer to its request.
template <typename Record>
Record answer_to(const Header& request) {
  Record record{};
  record.header = make_header(Type::kAnswer, sizeof(Record), request.sequence, 0);
  return record;
}

void send_answer(int socket, const Header& request, int32_t status, uint64_t value = 0) {
  if ((request.flags & kFlagAnswer) == 0) return;
  auto record = answer_to<Answer>(request);
  record.status = status;
  record.request_type = request.type;
  record.value = value;
  send_message(socket, &record, sizeof record, -1, MSG_NOSIGNAL);
}

// Returns the new buffer's id, or 0 on failure. A rectangle of 0 bytes still gets a record and an
// id, but no memory file and no mapping.
uint64_t create(const CreateRequest& request) {
  const uint32_t bpp = bytes_per_pixel(request.gl_format, request.gl_type);
  uint64_t bytes = 0;
  if (bpp == 0 || !rectangle_bytes(request.width, request.height, bpp, &bytes)) return 0;
  auto buffer = std::make_shared<Buffer>();
  buffer->geometry.width = request.width;
  buffer->geometry.height = request.height;
  buffer->geometry.gl_format = request.gl_format;
  buffer->geometry.gl_type = request.gl_type;
  buffer->geometry.byte_count = bytes;
  if (bytes != 0) {
    // Only the file and its mapping are rounded up; `byte_count` keeps the exact size. With
    // 4096-byte pages, 100x100 at 4 bytes per pixel gives 40000 bytes in a file of 40960.
    const uint64_t length = zel::round_up_to_page(bytes);
    // Sealed as zel-host seals its files: the guest's library maps no other.
    buffer->memory_file.reset(memfd_create("zel-baseline-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The size has to be set before the seals, since F_SEAL_GROW would refuse the ftruncate.
    // F_SEAL_SEAL then keeps the set of seals as it is.
    if (!buffer->memory_file || ftruncate(buffer->memory_file.get(), off_t(length)) != 0 ||
        fcntl(buffer->memory_file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
      return 0;
    zel::Result<zel::SharedMapping> pixels =
        zel::SharedMapping::map(buffer->memory_file, length, PROT_READ | PROT_WRITE);
    if (!pixels.ok()) return 0;
    buffer->pixels = std::move(*pixels);
  }
  // Reached only once everything has succeeded, so a failed create uses up no id and leaves
  // nothing in the map.
  const uint64_t id = next_id++;
  std::lock_guard lock(buffers_mutex);
  buffers.emplace(id, std::move(buffer));
  return id;
}

// Returns a shared reference rather than an iterator, so the caller can use the buffer after the
// lock is released. Ids are common to all connections: one client finds what another created.
std::shared_ptr<Buffer> find(uint64_t id) {
  std::lock_guard lock(buffers_mutex);
  auto it = buffers.find(id);
  return it == buffers.end() ? nullptr : it->second;
}

// Runs on the client's own thread and owns its socket. Requests are handled strictly one at a
// time, and the loop ends when a receive fails or returns length 0.
void serve(zel::UniqueFd connection) {
  const int socket = connection.get();
  alignas(8) unsigned char bytes[kMaxMessageBytes];
  for (;;) {
    const zel::Result<Delivery> delivery = receive_message(socket, bytes, sizeof bytes, 0);
    if (!delivery.ok() || delivery->length == 0) break;
    const ssize_t got = ssize_t(delivery->length);
    Header header{};
    if (size_t(got) < sizeof header) continue;
    std::memcpy(&header, bytes, sizeof header);
    switch (static_cast<Type>(header.type)) {
      case Type::kHello: {
        auto record = answer_to<HelloAnswer>(header);
        record.version = kVersion;
        send_message(socket, &record, sizeof record, -1, MSG_NOSIGNAL);
        break;
      }
      case Type::kCreate: {
        CreateRequest request{};
        // This leaves the switch, not the loop: a record of the wrong size gets no answer, and the
        // next message is read.
        if (size_t(got) != sizeof request) break;
        std::memcpy(&request, bytes, sizeof request);
        const uint64_t id = create(request);
        // An unknown pixel format, a refused size and a failed allocation all come back from
        // create() as 0, so the guest sees -ENOMEM for each.
        send_answer(socket, header, id != 0 ? 0 : -ENOMEM, id);
        break;
      }
      case Type::kDestroy: {
        IdRequest request{};
        if (size_t(got) != sizeof request) break;
        std::memcpy(&request, bytes, sizeof request);
        std::lock_guard lock(buffers_mutex);
        // Erasing an unknown id does nothing, and no answer is sent either way.
        buffers.erase(request.id);
        break;
      }
      case Type::kMap: {
        IdRequest request{};
        if (size_t(got) != sizeof request) break;
        std::memcpy(&request, bytes, sizeof request);
        const std::shared_ptr<Buffer> buffer = find(request.id);
        MapAnswer record = buffer != nullptr ? buffer->geometry : MapAnswer{};
        // Set after the copy, which would otherwise overwrite it with the stored geometry's zeroed
        // header.
        record.header = answer_to<MapAnswer>(header).header;
        record.status = buffer != nullptr ? 0 : -ENOENT;
        send_message(socket, &record, sizeof record, buffer != nullptr ? buffer->memory_file.get() : -1,
                     MSG_NOSIGNAL);
        break;
      }
      // Accepted without doing any work; the guest gets status 0 if it asked for an answer.
      case Type::kUpdate:
      case Type::kPost:
      case Type::kRegister:
      case Type::kUnregister:
        send_answer(socket, header, 0);
        break;
      case Type::kGlTransport:
        send_answer(socket, header, 0, 0);
        break;
      default: {
        // Refused with the record the request's rule names (a stage among
        // them: this server hands out none).
        if ((header.flags & kFlagAnswer) == 0) break;
        alignas(8) unsigned char record[kMaxMessageBytes] = {};
        // The answer's length depends on the request's type and size, so the record is built as
        // raw bytes: header, then the status directly behind it, then zeros up to `length`.
        const size_t length = answer_bytes_for(header.type, size_t(got));
        const Header answer = make_header(Type::kAnswer, uint32_t(length), header.sequence, 0);
        const int32_t refused = -EINVAL;
        std::memcpy(record, &answer, sizeof answer);
        std::memcpy(record + sizeof answer, &refused, sizeof refused);
        send_message(socket, record, length, -1, MSG_NOSIGNAL);
        break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--socket") != 0) {
    std::fprintf(stderr, "usage: zel-baseline-server --socket PATH\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The `>=` keeps room for the terminating zero that strcpy writes: with Linux's 108-byte
  // sun_path, 107 characters fit and 108 are refused.
  if (std::strlen(argv[2]) >= sizeof address.sun_path) return 2;
  std::strcpy(address.sun_path, argv[2]);
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(argv[2]);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 128) != 0) {
    std::perror("zel-baseline-server");
    return 1;
  }
  std::fprintf(stderr, "zel-baseline-server: listening on %s\n", argv[2]);
  for (;;) {
    const int guest = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (guest < 0) {
      // These two concern a single accept, so the server carries on; any other error ends it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("zel-baseline-server: accept");
      return 1;
    }
    // The thread takes over the descriptor and is never joined, so a slow client does not hold up
    // the next accept.
    std::thread(serve, zel::UniqueFd(guest)).detach();
  }
}
