#include "host_link.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <map>
#include <mutex>
#include <string>

#include "message_io.h"
#include "page_size.h"
#include "result.h"
#include "settings.h"
#include "shared_mapping.h"
#include "socket_path.h"
#include "support_calls.h"
#include "unique_fd.h"
#include "zel_protocol.h"

namespace zel {

namespace {

using wire::Type;

constexpr int kDefaultTimeoutMs = 2000;
// Mappings kept per process; a 32-bit guest has little address space to spare.
constexpr size_t kMaxCachedMappings = 64;

// Read for each new connection, like the socket path.
int configured_timeout_ms() {
  const char* text = std::getenv(settings::kHostTimeout);
  const int parsed = text != nullptr ? std::atoi(text) : 0;
  return parsed > 0 ? parsed : kDefaultTimeoutMs;
}

int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// A host buffer's memory file as mapped here (nothing for a buffer of no
// pixels), with the geometry the host reported for it.
struct PixelMapping {
  SharedMapping pixels;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t gl_format = 0;
  uint32_t gl_type = 0;
};

// Whether a memory file from the host can be mapped for `bytes` of pixels:
// it must hold them and be sealed against shrinking, since a file that
// shrank under the mapping would fault this process on its next write.
bool memory_file_is_safe(uint64_t id, int fd, uint64_t bytes) {
  struct stat file {};
  const int seals = fcntl(fd, F_GET_SEALS);
  const char* why = nullptr;
  char detail[96];
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    why = "it is not sealed against shrinking";
  } else if (fstat(fd, &file) != 0 || uint64_t(file.st_size) < bytes) {
    std::snprintf(detail, sizeof detail, "it holds %lld bytes, the buffer needs %llu",
                  static_cast<long long>(file.st_size), static_cast<unsigned long long>(bytes));
    why = detail;
  }
  if (why == nullptr) return true;
  TqLogPrint(ZEL_LEVEL_FAILURE, "ZEL", "libzel: refusing the memory file of host buffer 0x%llx: %s\n",
             static_cast<unsigned long long>(id), why);
  return false;
}

// The process's connection to the host and its mapping cache, behind one
// lock. There is exactly one, made on first use and never destroyed, so that
// calls made while the process exits still find it.
class Link {
 public:
  static Link& instance() {
    static Link* link = new Link;
    return *link;
  }

  uint64_t create(int32_t width, int32_t height, uint32_t gl_format, uint32_t gl_type);
  int32_t destroy(uint64_t id);
  int32_t register_use(uint64_t id);
  int32_t unregister_use(uint64_t id);
  int32_t update(uint64_t id, int32_t left, int32_t top, int32_t width, int32_t height,
                 uint32_t gl_format, uint32_t gl_type, const void* pixels);
  int32_t post();
  std::optional<int32_t> gl_transport();

 private:
  Link() { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); }

  // fork() takes the lock, so that the child starts from a consistent link;
  // the child then drops the parent's connection and mappings and makes its
  // own on first use.
  static void before_fork() { instance().mutex_.lock(); }
  static void after_fork_in_parent() { instance().mutex_.unlock(); }
  static void after_fork_in_child() {
    Link& link = instance();
    link.disconnect();
    link.outage_reported_ = false;
    link.mutex_.unlock();
  }

  int connect_if_needed();
  int connect_now();
  void disconnect();
  void lose(const char* what, int error);
  void report_outage(const char* format, const char* detail);

  int send_message(const void* bytes, size_t length);
  int receive_answer(uint32_t sequence, void* answer, size_t length, UniqueFd* fd);
  // Sends a request (its header filled in here) and, when `answer` is given,
  // waits for the answer with the same sequence number; the memory file an
  // answer brings goes to `fd` when given. A stale connection, found out on
  // sending, is replaced once.
  int exchange(void* request, size_t request_length, Type type, void* answer = nullptr,
               size_t answer_length = 0, UniqueFd* fd = nullptr);
  int exchange_once(void* request, size_t request_length, Type type, void* answer,
                    size_t answer_length, UniqueFd* fd, bool& send_failed);

  // The buffer's mapping, from the cache or asked of the host.
  Result<PixelMapping*> mapping_for(uint64_t id);
  Result<PixelMapping> map_from_host(uint64_t id);
  void forget_mapping(uint64_t id);

  std::mutex mutex_;
  UniqueFd socket_;
  int timeout_ms_ = kDefaultTimeoutMs;
  uint32_t sequence_ = 0;
  bool outage_reported_ = false;
  std::map<uint64_t, PixelMapping> mappings_;
};

void Link::report_outage(const char* format, const char* detail) {
  if (outage_reported_) return;
  outage_reported_ = true;
  TqLogPrint(ZEL_LEVEL_FAILURE, "ZEL", format, wire::configured_socket_path().c_str(), detail);
}

void Link::disconnect() {
  socket_.reset();
  mappings_.clear();
}

void Link::lose(const char* what, int error) {
  disconnect();
  std::string detail = std::string(what) + ": " + std::strerror(error);
  report_outage("libzel: lost the host renderer at %s: %s\n", detail.c_str());
}

int Link::connect_if_needed() { return socket_ ? 0 : connect_now(); }

int Link::connect_now() {
  const std::string path = wire::configured_socket_path();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    report_outage("libzel: no host renderer at %s: %s\n", "the path is too long");
    return -ENAMETOOLONG;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return -errno;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    report_outage("libzel: no host renderer at %s: %s\n", std::strerror(error));
    return -error;
  }
  // Pixels go to whoever listens there: it must be this user's host (or root's).
  ucred peer{};
  socklen_t peer_length = sizeof peer;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0 ||
      (peer.uid != geteuid() && peer.uid != 0)) {
    report_outage("libzel: refusing the host renderer at %s: %s\n",
                  "it runs as another user");
    return -EPERM;
  }
  socket_ = std::move(fd);
  timeout_ms_ = configured_timeout_ms();
  wire::HelloRequest hello{};
  hello.version = wire::kVersion;
  hello.pid = static_cast<uint32_t>(getpid());
  wire::HelloAnswer answer{};
  bool send_failed = false;
  int status = exchange_once(&hello, sizeof hello, Type::kHello, &answer, sizeof answer, nullptr,
                             send_failed);
  if (status == 0 && answer.status != 0) {
    disconnect();
    char detail[96];
    if (answer.status == wire::kBudgetRefusal) {
      std::snprintf(detail, sizeof detail, "its budget %s is used up",
                    wire::budget_option(static_cast<wire::Budget>(answer.budget)));
      report_outage("libzel: the host renderer at %s refused this process: %s\n", detail);
      return answer.status;
    }
    std::snprintf(detail, sizeof detail, "it speaks protocol version %u, this library %u",
                  answer.version, wire::kVersion);
    report_outage("libzel: refusing the host renderer at %s: %s\n", detail);
    return answer.status;
  }
  if (status == 0) outage_reported_ = false;
  return status;
}

int Link::send_message(const void* bytes, size_t length) {
  // The clock is read only once the socket is full: the common send is one
  // system call.
  int64_t deadline = -1;
  for (;;) {
    if (send(socket_.get(), bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
    if (deadline < 0) deadline = now_ms() + timeout_ms_;
    const int64_t left = deadline - now_ms();
    if (left <= 0) return -ETIMEDOUT;
    pollfd ready{socket_.get(), POLLOUT, 0};
    poll(&ready, 1, static_cast<int>(left));
  }
}

int Link::receive_answer(uint32_t sequence, void* answer, size_t length, UniqueFd* fd) {
  const int64_t deadline = now_ms() + timeout_ms_;
  // The deadline holds on every pass: a stream of answers to other requests
  // must not keep this call waiting.
  for (bool first = true;; first = false) {
    if (!first && now_ms() >= deadline) return -ETIMEDOUT;
    alignas(8) unsigned char bytes[wire::kMaxMessageBytes];
    Result<wire::Delivery> got =
        wire::receive_message(socket_.get(), bytes, sizeof bytes, MSG_DONTWAIT);
    if (!got.ok() && got.status() == -EINTR) continue;
    if (!got.ok() && got.status() != -EAGAIN && got.status() != -EWOULDBLOCK) return got.status();
    if (!got.ok()) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) return -ETIMEDOUT;
      pollfd ready{socket_.get(), POLLIN, 0};
      poll(&ready, 1, static_cast<int>(left));
      continue;
    }
    // An answer brings at most the one memory file it announces; any other
    // descriptor goes with the delivery.
    const size_t received = got->length;
    if (received == 0 && got->descriptors.empty()) return -EPIPE;
    wire::Header header{};
    if (received >= sizeof header) std::memcpy(&header, bytes, sizeof header);
    const bool ours = received >= sizeof header && header.magic == wire::kMagic &&
                      header.type == static_cast<uint32_t>(Type::kAnswer) &&
                      header.sequence == sequence;
    if (!ours) continue;  // an answer to a request given up on earlier
    if (received != length || header.length != length) return -EPROTO;
    std::memcpy(answer, bytes, length);
    if (fd != nullptr && !got->descriptors.empty()) *fd = std::move(got->descriptors.front());
    return 0;
  }
}

int Link::exchange_once(void* request, size_t request_length, Type type, void* answer,
                        size_t answer_length, UniqueFd* fd, bool& send_failed) {
  const uint32_t sequence = ++sequence_;
  const wire::Header header =
      wire::make_header(type, static_cast<uint32_t>(request_length), sequence,
                        answer != nullptr ? wire::kFlagAnswer : 0);
  std::memcpy(request, &header, sizeof header);
  int status = send_message(request, request_length);
  send_failed = status != 0;
  if (status == 0 && answer != nullptr) status = receive_answer(sequence, answer, answer_length, fd);
  if (status != 0) lose(send_failed ? "sending" : "waiting for an answer", -status);
  return status;
}

int Link::exchange(void* request, size_t request_length, Type type, void* answer,
                   size_t answer_length, UniqueFd* fd) {
  const bool was_connected = static_cast<bool>(socket_);
  if (int status = connect_if_needed(); status != 0) return status;
  bool send_failed = false;
  int status = exchange_once(request, request_length, type, answer, answer_length, fd, send_failed);
  // A host that went away since the last call is found out only now: nothing
  // reached it, so the request goes once more, to whichever host listens now.
  if (status != 0 && send_failed && was_connected && connect_now() == 0)
    status = exchange_once(request, request_length, type, answer, answer_length, fd, send_failed);
  return status;
}

void Link::forget_mapping(uint64_t id) { mappings_.erase(id); }

Result<PixelMapping> Link::map_from_host(uint64_t id) {
  wire::IdRequest request{{}, id};
  wire::MapAnswer answer{};
  UniqueFd file;
  const int status = exchange(&request, sizeof request, Type::kMap, &answer, sizeof answer, &file);
  if (status != 0) return Failure{status};
  if (answer.status != 0) return Failure{answer.status};
  PixelMapping mapping;
  mapping.width = answer.width;
  mapping.height = answer.height;
  mapping.gl_format = answer.gl_format;
  mapping.gl_type = answer.gl_type;
  const uint32_t bpp = wire::bytes_per_pixel(answer.gl_format, answer.gl_type);
  uint64_t bytes = 0;
  const bool sound = bpp != 0 && wire::rectangle_bytes(answer.width, answer.height, bpp, &bytes) &&
                     bytes == answer.byte_count && bytes <= SIZE_MAX - kPageBytes &&
                     (bytes == 0 || file);
  if (!sound || (bytes != 0 && !memory_file_is_safe(id, file.get(), bytes))) return Failure{-EPROTO};
  if (bytes == 0) return mapping;
  const size_t length = static_cast<size_t>(round_up_to_page(bytes));
  Result<SharedMapping> pixels =
      SharedMapping::map(file, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE);
  if (!pixels.ok()) return Failure{pixels.status()};
  mapping.pixels = std::move(*pixels);
  return mapping;
}

Result<PixelMapping*> Link::mapping_for(uint64_t id) {
  if (auto it = mappings_.find(id); it != mappings_.end()) return &it->second;
  Result<PixelMapping> made = map_from_host(id);
  if (!made.ok()) return Failure{made.status()};
  if (mappings_.size() >= kMaxCachedMappings) mappings_.erase(mappings_.begin());
  return &mappings_.emplace(id, std::move(*made)).first->second;
}

uint64_t Link::create(int32_t width, int32_t height, uint32_t gl_format, uint32_t gl_type) {
  wire::CreateRequest request{{}, width, height, gl_format, gl_type};
  wire::Answer answer{};
  std::lock_guard lock(mutex_);
  const int status = exchange(&request, sizeof request, Type::kCreate, &answer, sizeof answer);
  if (status == 0 && answer.status == wire::kBudgetRefusal)
    TqLogPrint(ZEL_LEVEL_FAILURE, "ZEL", "libzel: the host refused a buffer of %dx%d: its budget %s is used up\n",
               width, height, wire::budget_option(static_cast<wire::Budget>(answer.value)));
  return status == 0 && answer.status == 0 ? answer.value : 0;
}

int32_t Link::destroy(uint64_t id) {
  wire::IdRequest request{{}, id};
  std::lock_guard lock(mutex_);
  forget_mapping(id);
  return exchange(&request, sizeof request, Type::kDestroy);
}

int32_t Link::register_use(uint64_t id) {
  wire::IdRequest request{{}, id};
  wire::Answer answer{};
  std::lock_guard lock(mutex_);
  const int status = exchange(&request, sizeof request, Type::kRegister, &answer, sizeof answer);
  return status != 0 ? status : answer.status;
}

int32_t Link::unregister_use(uint64_t id) {
  wire::IdRequest request{{}, id};
  std::lock_guard lock(mutex_);
  forget_mapping(id);
  return exchange(&request, sizeof request, Type::kUnregister);
}

int32_t Link::update(uint64_t id, int32_t left, int32_t top, int32_t width, int32_t height,
                     uint32_t gl_format, uint32_t gl_type, const void* pixels) {
  const uint32_t bpp = wire::bytes_per_pixel(gl_format, gl_type);
  uint64_t bytes = 0;
  if (bpp == 0 || left < 0 || top < 0 || !wire::rectangle_bytes(width, height, bpp, &bytes) ||
      (bytes != 0 && pixels == nullptr))
    return -EINVAL;
  std::lock_guard lock(mutex_);
  if (bytes != 0) {
    const Result<PixelMapping*> found = mapping_for(id);
    if (!found.ok()) return found.status();
    const PixelMapping* mapping = found.value();
    if (gl_format != mapping->gl_format || gl_type != mapping->gl_type ||
        int64_t{left} + width > mapping->width || int64_t{top} + height > mapping->height)
      return -EINVAL;
    const size_t row = size_t(width) * bpp;
    const size_t stride = size_t(mapping->width) * bpp;
    uint8_t* target = mapping->pixels.data() + size_t(top) * stride + size_t(left) * bpp;
    const auto* source = static_cast<const uint8_t*>(pixels);
    if (row == stride) {
      std::memcpy(target, source, row * size_t(height));
    } else {
      for (int32_t y = 0; y < height; ++y) std::memcpy(target + y * stride, source + y * row, row);
    }
  }
  wire::UpdateRequest request{{}, id, left, top, width, height, gl_format, gl_type, bytes};
  // Not answered: the pixels are already in the host's memory, so nothing is
  // left to wait for, and the connection keeps the host's view in call order.
  // What the host could refuse here was checked against its mapping above.
  return exchange(&request, sizeof request, Type::kUpdate);
}

int32_t Link::post() {
  wire::Header request{};
  std::lock_guard lock(mutex_);
  return exchange(&request, sizeof request, Type::kPost);
}

std::optional<int32_t> Link::gl_transport() {
  wire::Header request{};
  wire::Answer answer{};
  std::lock_guard lock(mutex_);
  const int status = exchange(&request, sizeof request, Type::kGlTransport, &answer, sizeof answer);
  if (status != 0 || answer.status != 0) return std::nullopt;
  return static_cast<int32_t>(answer.value);
}

}  // namespace

uint64_t host_create_buffer(int32_t width, int32_t height, uint32_t gl_format, uint32_t gl_type) {
  return Link::instance().create(width, height, gl_format, gl_type);
}
int32_t host_destroy_buffer(uint64_t id) { return Link::instance().destroy(id); }
int32_t host_register_buffer(uint64_t id) { return Link::instance().register_use(id); }
int32_t host_unregister_buffer(uint64_t id) { return Link::instance().unregister_use(id); }
int32_t host_update_buffer(uint64_t id, int32_t left, int32_t top, int32_t width, int32_t height,
                           uint32_t gl_format, uint32_t gl_type, const void* pixels) {
  return Link::instance().update(id, left, top, width, height, gl_format, gl_type, pixels);
}
int32_t host_post_frame() { return Link::instance().post(); }
std::optional<int32_t> host_gl_transport() { return Link::instance().gl_transport(); }

}  // namespace zel
