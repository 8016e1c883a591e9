// The host calls (declared in transport/host_calls.h) over the guest's side
// of the host protocol: one connection per process to the host renderer,
// opened on first use (and afresh in a child after fork), shared by every
// thread. Each thread's calls reach the host in the order it made them;
// calls of different threads at once, in the order the socket took them. No
// lock is held while pixels are copied or a message is sent, so threads
// uploading into different buffers do not wait for one another. Create,
// register and the GL-transport query wait for the host's answer, at most
// the timeout (setting ZEL_HOST_TIMEOUT_MS, default 2000); the others, update
// and post among them, return once sent. When the host cannot be reached or
// goes away, calls fail at once with a negative status, the outage is logged
// once, and the next call tries to connect again.
//
// The pixels of each buffer live in a memory file of the host; the link maps
// it once, on the first update, and keeps the mapping until the buffer is
// destroyed or unregistered here, the link is lost, or the cache is full.
//
// Every buffer this process holds comes back on the next connection when the
// link is lost (the host went away, or this process dropped the link): the
// link remembers each buffer's tags, geometry and memory file (holdings.h)
// and, before anything else goes over a new connection, shows them to
// whichever host listens now, which makes the buffer again with the same id
// and takes the last pixels uploaded from the old memory file.
#include "host_calls.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "export.h"
#include "holdings.h"
#include "message_io.h"
#include "page_size.h"
#include "requests.h"
#include "result.h"
#include "settings.h"
#include "shared_mapping.h"
#include "socket_path.h"
#include "staging.h"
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

// A call past its deadline fails on its own: the host is slow, not gone (an
// answer held up in its outbox still comes), so the connection and what was
// made over it stay; the late answer is dropped by the next call that waits.
// Only a socket that failed loses the link.
bool link_failed(int status) { return status != -ETIMEDOUT; }

int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Connects `fd` (a blocking socket) and makes it non-blocking. When the
// host's queue of guests waiting to be accepted is full, as when many
// processes start at once, the connect waits in the kernel until the host
// accepts another, up to the deadline; then it fails with -EAGAIN.
int connect_within(int fd, const sockaddr_un& address, int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    const int64_t left = std::max<int64_t>(deadline - now_ms(), 1);
    const timeval wait{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) return -errno;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (errno != EINTR || now_ms() >= deadline) return errno == EINTR ? -EAGAIN : -errno;
  }
  return fcntl(fd, F_SETFL, O_NONBLOCK) == 0 ? 0 : -errno;
}

// A host buffer's memory file as mapped here (nothing for a buffer of no
// pixels), with the geometry the host reported for it; unmapped when the last
// thread using it lets go.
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

struct PixelMapping {
  SharedMapping pixels;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t gl_format = 0;
  uint32_t gl_type = 0;
};

using Mapping = std::shared_ptr<const PixelMapping>;

// One connection to the host and what was made over it: the mappings of host
// buffers (whose ids mean nothing to another host). Threads share it; it is
// closed when the last of them lets go, so a thread still sending on it after
// another found it broken never writes to a descriptor number used again.
//
// Unanswered requests (update, post, destroy, unregister) are sent by each
// thread on its own: a sequenced-packet send is one message whole, so they
// need no lock. A request that waits for its answer holds `answer_mutex`
// from its send to its answer, so that no other waiter reads it first.
struct Connection {
  uint64_t number = 0;  // this process's count of connections, never reused
  UniqueFd socket;
  int timeout_ms = kDefaultTimeoutMs;
  std::atomic<uint32_t> sequence{0};
  std::atomic<bool> late_reported{false};  // a call past its deadline was logged
  std::mutex answer_mutex;
  std::mutex mappings_mutex;  // held for a lookup or a change, never for a copy
  std::map<uint64_t, Mapping> mappings;

  Connection(uint64_t count, UniqueFd fd, int timeout)
      : number(count), socket(std::move(fd)), timeout_ms(timeout) {}

  Mapping find_mapping(uint64_t id) {
    std::lock_guard lock(mappings_mutex);
    auto it = mappings.find(id);
    return it == mappings.end() ? nullptr : it->second;
  }
  // Keeps `made` unless another thread mapped the buffer meanwhile; returns
  // the one kept.
  Mapping keep_mapping(uint64_t id, Mapping made) {
    std::lock_guard lock(mappings_mutex);
    if (auto it = mappings.find(id); it != mappings.end()) return it->second;
    if (mappings.size() >= kMaxCachedMappings) mappings.erase(mappings.begin());
    mappings.emplace(id, made);
    return made;
  }
  void forget_mapping(uint64_t id) {
    std::lock_guard lock(mappings_mutex);
    mappings.erase(id);
  }
};

using ConnectionRef = std::shared_ptr<Connection>;

// The process's link to the host: the current connection, made on first use
// and replaced when it is lost. There is exactly one, never destroyed, so
// that calls made while the process exits still find it. Its lock guards only
// which connection is current: no call holds it while it sends, waits or
// copies, except the one that connects.
class Link final : private staging::Source {
 public:
  static Link& instance() {
    static Link* link = new Link;
    return *link;
  }

  // Statuses are 0 or negative errno values; the requests' headers are
  // filled in here.
  uint64_t create(wire::CreateRequest request);
  int32_t destroy(wire::IdRequest request);
  int32_t register_use(wire::IdRequest request);
  int32_t unregister_use(wire::IdRequest request);
  int32_t update(uint64_t id, int32_t left, int32_t top, int32_t width, int32_t height,
                 uint32_t gl_format, uint32_t gl_type, const void* pixels);
  int32_t post();
  // The host's answer, or nothing when no host answers.
  std::optional<int32_t> gl_transport();

 private:
  Link() {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    staging::set_source(this);
  }

  // Staging memory: stages come from the current connection.
  uint64_t connection() override;
  Result<staging::Stage> make_stage(size_t bytes) override;

  // fork() takes the locks that guard shared state, so that the child starts
  // from a consistent link; the child then drops the parent's connection and
  // mappings and makes its own on first use. A mapping that another thread
  // was copying into at that moment stays mapped in the child.
  static void before_fork() {
    Link& link = instance();
    staging::before_fork();  // the pool's lock comes before the link's
    link.mutex_.lock();
    if (link.connection_ != nullptr) link.connection_->mappings_mutex.lock();
    link.holdings_.lock();
  }
  static void after_fork_in_parent() {
    Link& link = instance();
    link.holdings_.unlock();
    if (link.connection_ != nullptr) link.connection_->mappings_mutex.unlock();
    link.mutex_.unlock();
    staging::after_fork_in_parent();
  }
  static void after_fork_in_child() {
    Link& link = instance();
    // The parent's buffers are the parent's to bring back.
    link.holdings_.forget_all_locked();
    link.holdings_.unlock();
    link.connected_before_ = false;
    if (ConnectionRef inherited = std::move(link.connection_)) {
      inherited->mappings.clear();
      inherited->socket.reset();
      inherited->mappings_mutex.unlock();
    }
    link.outage_reported_ = false;
    link.mutex_.unlock();
    staging::after_fork_in_child();
  }

  // The current connection, made now if there is none; the status when the
  // host cannot be reached.
  Result<ConnectionRef> current();
  Result<ConnectionRef> connect_now();
  // `connection` failed: it stops being current, if it still is.
  void lose(const ConnectionRef& connection, const char* what, int error);
  void report_outage(const char* format, const char* detail);
  // Brings every holding back over a new connection, before anyone else
  // uses it; false when the connection broke meanwhile.
  bool bring_back(const ConnectionRef& connection);
  // One holding's way of being held; false when the connection broke.
  bool bring_back_one(const ConnectionRef& connection, uint64_t id, Holding& holding,
                      wire::Held held, size_t& refused);
  void fill(const ConnectionRef& connection, uint64_t id, Holding& holding, UniqueFd file);

  static int send_message(Connection& connection, const void* bytes, size_t length);
  // Logs, once per connection, that a call ran past its deadline.
  static void report_late(Connection& connection, Type type);
  // An answer that came after its call gave up: a buffer it made is given
  // back, since nobody in this process knows its id.
  static void drop_late_answer(Connection& connection, const unsigned char* bytes, size_t length);
  static int receive_answer(Connection& connection, uint32_t sequence, void* answer,
                            size_t length, UniqueFd* fd);
  // Sends a request (its header filled in here) and, when `answer` is given,
  // waits for the answer with the same sequence number; the memory file an
  // answer brings goes to `fd` when given. A stale connection, found out on
  // sending, is replaced once.
  int exchange(void* request, size_t request_length, Type type, void* answer = nullptr,
               size_t answer_length = 0, UniqueFd* fd = nullptr);
  // The same, typed by the request's rule: a request that is not waited
  // for, and one that waits for the record that answers its type.
  template <Type kType>
  int tell(typename wire::Request<kType>::Body& request) {
    return exchange(&request, sizeof request, kType);
  }
  template <Type kType>
  int ask(typename wire::Request<kType>::Body& request,
          typename wire::Request<kType>::Reply& answer, UniqueFd* fd = nullptr) {
    return exchange(&request, sizeof request, kType, &answer, sizeof answer, fd);
  }
  // How one exchange on one connection ended: its status, and whether it
  // failed before anything reached the host.
  struct Exchanged {
    int status = 0;
    bool unsent = false;
    const char* failed_step() const { return unsent ? "sending" : "waiting for an answer"; }
  };
  template <Type kType>
  static Exchanged ask_once(Connection& connection, typename wire::Request<kType>::Body& request,
                            typename wire::Request<kType>::Reply& answer, UniqueFd* fd) {
    return exchange_once(connection, &request, sizeof request, kType, &answer, sizeof answer, fd);
  }
  static Exchanged exchange_once(Connection& connection, void* request, size_t request_length,
                                 Type type, void* answer, size_t answer_length, UniqueFd* fd);
  // After an exchange of `type` over `connection` failed: a call past its
  // deadline fails alone (logged once per connection); any other failure
  // loses the link.
  void failed(const ConnectionRef& connection, const Exchanged& exchanged, Type type);

  // The buffer's mapping, from the connection's cache or asked of the host
  // over it.
  Result<Mapping> mapping_for(const ConnectionRef& connection, uint64_t id);
  Result<PixelMapping> map_from_host(const ConnectionRef& connection, uint64_t id);
  void forget_mapping(uint64_t id);

  std::mutex mutex_;
  ConnectionRef connection_;
  uint64_t connections_made_ = 0;  // under the lock
  bool connected_before_ = false;  // under the lock
  Holdings holdings_;
  std::atomic<bool> outage_reported_{false};
};

void Link::report_outage(const char* format, const char* detail) {
  if (outage_reported_.exchange(true)) return;
  TqLogPrint(ZEL_LEVEL_FAILURE, "ZEL", format, wire::configured_socket_path().c_str(), detail);
}

void Link::lose(const ConnectionRef& connection, const char* what, int error) {
  {
    std::lock_guard lock(mutex_);
    if (connection_ == connection) connection_.reset();
  }
  std::string detail = std::string(what) + ": " + std::strerror(error);
  report_outage("libzel: lost the host renderer at %s: %s\n", detail.c_str());
}

Result<ConnectionRef> Link::current() {
  std::lock_guard lock(mutex_);
  if (connection_ == nullptr) {
    Result<ConnectionRef> made = connect_now();
    if (!made.ok()) return made;
    connection_ = std::move(*made);
  }
  return connection_;
}

// Called with the lock held; nobody else sees the connection before it
// returns.
Result<ConnectionRef> Link::connect_now() {
  const std::string path = wire::configured_socket_path();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    report_outage("libzel: no host renderer at %s: %s\n", "the path is too long");
    return Failure{-ENAMETOOLONG};
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return Failure{-errno};
  const int timeout_ms = configured_timeout_ms();
  if (const int connected = connect_within(fd.get(), address, timeout_ms); connected != 0) {
    char detail[128];
    if (connected == -EAGAIN)
      std::snprintf(detail, sizeof detail,
                    "its queue of connecting guests stayed full for %d ms", timeout_ms);
    else
      std::snprintf(detail, sizeof detail, "%s", std::strerror(-connected));
    report_outage("libzel: no host renderer at %s: %s\n", detail);
    return Failure{connected};
  }
  // Pixels go to whoever listens there: it must be this user's host (or root's).
  ucred peer{};
  socklen_t peer_length = sizeof peer;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0 ||
      (peer.uid != geteuid() && peer.uid != 0)) {
    report_outage("libzel: refusing the host renderer at %s: %s\n",
                  "it runs as another user");
    return Failure{-EPERM};
  }
  auto connection =
      std::make_shared<Connection>(++connections_made_, std::move(fd), timeout_ms);
  wire::HelloRequest hello{};
  hello.version = wire::kVersion;
  hello.pid = static_cast<uint32_t>(getpid());
  wire::HelloAnswer answer{};
  const Exchanged greeted = ask_once<Type::kHello>(*connection, hello, answer, nullptr);
  if (greeted.status != 0) {
    const std::string detail =
        std::string(greeted.failed_step()) + ": " + std::strerror(-greeted.status);
    report_outage("libzel: lost the host renderer at %s: %s\n", detail.c_str());
    return Failure{greeted.status};
  }
  if (answer.status != 0) {
    char detail[160];
    if (answer.status == wire::kOtherUserRefusal) {
      std::snprintf(detail, sizeof detail,
                    "it serves only uid %u, and this process runs as uid %u (start the host with "
                    "--allow-other-users to serve it)",
                    answer.served_uid, static_cast<unsigned>(geteuid()));
      report_outage("libzel: the host renderer at %s refused this process: %s\n", detail);
      return Failure{answer.status};
    }
    if (answer.status == wire::kBudgetRefusal) {
      std::snprintf(detail, sizeof detail, "its budget %s is used up",
                    wire::budget_option(static_cast<wire::Budget>(answer.budget)));
      report_outage("libzel: the host renderer at %s refused this process: %s\n", detail);
      return Failure{answer.status};
    }
    std::snprintf(detail, sizeof detail, "it speaks protocol version %u, this library %u",
                  answer.version, wire::kVersion);
    report_outage("libzel: refusing the host renderer at %s: %s\n", detail);
    return Failure{answer.status};
  }
  if (connected_before_ && !bring_back(connection)) return Failure{-EPIPE};
  connected_before_ = true;
  outage_reported_ = false;
  return connection;
}

bool Link::bring_back(const ConnectionRef& connection) {
  size_t brought = 0, refused = 0;
  const bool whole = holdings_.visit_all([&](uint64_t id, Holding& holding) {
    // The creator's first: a buffer made again, then held.
    if (holding.created && !bring_back_one(connection, id, holding, wire::Held::kCreated, refused))
      return false;
    if (holding.registered &&
        !bring_back_one(connection, id, holding, wire::Held::kRegistered, refused))
      return false;
    brought += holding.created || holding.registered;
    return true;
  });
  if (!whole) {
    report_outage("libzel: lost the host renderer at %s: %s\n", "bringing buffers back");
    return false;
  }
  char refusals[48] = "";
  if (refused != 0) std::snprintf(refusals, sizeof refusals, ", %zu refused", refused);
  TqLogPrint(ZEL_LEVEL_FAILURE, "ZEL",
             "libzel: pid %d: back on the host renderer at %s: %zu buffers brought back%s\n",
             static_cast<int>(getpid()), wire::configured_socket_path().c_str(), brought, refusals);
  return true;
}

bool Link::bring_back_one(const ConnectionRef& connection, uint64_t id, Holding& holding,
                          wire::Held held, size_t& refused) {
  const bool as_creator = held == wire::Held::kCreated;
  wire::ComebackRequest request{};
  request.id = id;
  if (as_creator) {
    request.width = holding.geometry.width;
    request.height = holding.geometry.height;
    request.gl_format = holding.geometry.gl_format;
    request.gl_type = holding.geometry.gl_type;
  }
  request.held = static_cast<uint32_t>(held);
  // Pixels are offered once, by the first way this process holds the buffer.
  const bool offers_pixels =
      holding.pixels && holding.knows_geometry && (as_creator || !holding.created);
  request.flags = offers_pixels ? wire::kComebackHasPixels : 0;
  request.tag = as_creator ? holding.created_tag : holding.registered_tag;
  wire::Answer answer{};
  UniqueFd file;
  const Exchanged asked = ask_once<Type::kComeback>(*connection, request, answer, &file);
  if (asked.status != 0) return false;
  if (answer.status != 0) {
    // This host will not have it: the buffer is this process's no longer.
    ++refused;
    (as_creator ? holding.created : holding.registered) = false;
  } else if (answer.value == wire::kComebackFill && offers_pixels && file) {
    fill(connection, id, holding, std::move(file));
    return true;
  }
  // The pixels are the host's now, or nobody's: the old memory file need
  // not be kept alive.
  if (offers_pixels) holding.pixels.reset();
  return true;
}

// Copies the pixels kept in the old memory file into the new one, which
// then stays mapped for the next upload.
void Link::fill(const ConnectionRef& connection, uint64_t id, Holding& holding, UniqueFd file) {
  const Geometry& geometry = holding.geometry;
  const uint32_t bpp = wire::bytes_per_pixel(geometry.gl_format, geometry.gl_type);
  uint64_t bytes = 0;
  struct stat kept {};
  if (bpp == 0 || !wire::rectangle_bytes(geometry.width, geometry.height, bpp, &bytes) ||
      bytes == 0 || bytes > SIZE_MAX - kPageBytes || fstat(holding.pixels.get(), &kept) != 0 ||
      uint64_t(kept.st_size) < bytes || !memory_file_is_safe(id, file.get(), bytes))
    return;
  const size_t length = static_cast<size_t>(round_up_to_page(bytes));
  Result<SharedMapping> old_pixels = SharedMapping::map(holding.pixels, length, PROT_READ);
  Result<SharedMapping> new_pixels =
      SharedMapping::map(file, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE);
  if (!old_pixels.ok() || !new_pixels.ok()) return;
  std::memcpy(new_pixels->data(), old_pixels->data(), static_cast<size_t>(bytes));
  auto mapping = std::make_shared<PixelMapping>();
  mapping->pixels = std::move(*new_pixels);
  mapping->width = geometry.width;
  mapping->height = geometry.height;
  mapping->gl_format = geometry.gl_format;
  mapping->gl_type = geometry.gl_type;
  connection->keep_mapping(id, std::move(mapping));
  holding.pixels = std::move(file);
}

int Link::send_message(Connection& connection, const void* bytes, size_t length) {
  // The clock is read only once the socket is full: the common send is one
  // system call.
  int64_t deadline = -1;
  for (;;) {
    if (send(connection.socket.get(), bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
    if (deadline < 0) deadline = now_ms() + connection.timeout_ms;
    const int64_t left = deadline - now_ms();
    if (left <= 0) return -ETIMEDOUT;
    pollfd ready{connection.socket.get(), POLLOUT, 0};
    poll(&ready, 1, static_cast<int>(left));
  }
}

int Link::receive_answer(Connection& connection, uint32_t sequence, void* answer, size_t length,
                         UniqueFd* fd) {
  const int64_t deadline = now_ms() + connection.timeout_ms;
  // The deadline holds on every pass: a stream of answers to other requests
  // must not keep this call waiting.
  for (bool first = true;; first = false) {
    if (!first && now_ms() >= deadline) return -ETIMEDOUT;
    alignas(8) unsigned char bytes[wire::kMaxMessageBytes];
    Result<wire::Delivery> got =
        wire::receive_message(connection.socket.get(), bytes, sizeof bytes, MSG_DONTWAIT);
    if (!got.ok() && got.status() == -EINTR) continue;
    if (!got.ok() && got.status() != -EAGAIN && got.status() != -EWOULDBLOCK) return got.status();
    if (!got.ok()) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) return -ETIMEDOUT;
      pollfd ready{connection.socket.get(), POLLIN, 0};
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
    if (!ours) {
      drop_late_answer(connection, bytes, received);
      continue;
    }
    if (received != length || header.length != length) return -EPROTO;
    std::memcpy(answer, bytes, length);
    if (fd != nullptr && !got->descriptors.empty()) *fd = std::move(got->descriptors.front());
    return 0;
  }
}

void Link::report_late(Connection& connection, Type type) {
  if (connection.late_reported.exchange(true)) return;
  const wire::RequestRule* rule = wire::find_rule(static_cast<uint32_t>(type));
  TqLogPrint(ZEL_LEVEL_FAILURE, "ZEL",
             "libzel: the host renderer took longer than %d ms over a %s request; that call "
             "failed, the connection stays\n",
             connection.timeout_ms, rule != nullptr ? rule->name : "?");
}

void Link::drop_late_answer(Connection& connection, const unsigned char* bytes, size_t length) {
  wire::Answer late{};
  if (length != sizeof late) return;
  std::memcpy(&late, bytes, sizeof late);
  if (late.request_type != static_cast<uint32_t>(Type::kCreate) || late.status != 0 || late.value == 0)
    return;
  wire::IdRequest destroy{{}, late.value};
  destroy.header = wire::make_header(Type::kDestroy, sizeof destroy, ++connection.sequence, 0);
  // Never waits: the call that found it has a deadline of its own.
  send(connection.socket.get(), &destroy, sizeof destroy, MSG_NOSIGNAL | MSG_DONTWAIT);
}

Link::Exchanged Link::exchange_once(Connection& connection, void* request, size_t request_length,
                                    Type type, void* answer, size_t answer_length, UniqueFd* fd) {
  std::unique_lock<std::mutex> waiting;
  if (answer != nullptr) waiting = std::unique_lock(connection.answer_mutex);
  const uint32_t sequence = ++connection.sequence;
  const wire::Header header =
      wire::make_header(type, static_cast<uint32_t>(request_length), sequence,
                        answer != nullptr ? wire::kFlagAnswer : 0);
  std::memcpy(request, &header, sizeof header);
  if (int status = send_message(connection, request, request_length); status != 0)
    return {status, true};
  if (answer == nullptr) return {};
  return {receive_answer(connection, sequence, answer, answer_length, fd), false};
}

void Link::failed(const ConnectionRef& connection, const Exchanged& exchanged, Type type) {
  if (link_failed(exchanged.status)) lose(connection, exchanged.failed_step(), -exchanged.status);
  else report_late(*connection, type);
}

int Link::exchange(void* request, size_t request_length, Type type, void* answer,
                   size_t answer_length, UniqueFd* fd) {
  Result<ConnectionRef> connection = current();
  if (!connection.ok()) return connection.status();
  const Exchanged first = exchange_once(**connection, request, request_length, type, answer,
                                        answer_length, fd);
  if (first.status == 0) return 0;
  failed(*connection, first, type);
  if (!link_failed(first.status)) return first.status;
  // A host that went away since the last call is found out only now:
  // nothing reached it, so the request goes once more, to whichever host
  // listens now.
  if (!first.unsent) return first.status;
  Result<ConnectionRef> again = current();
  if (!again.ok()) return first.status;
  const Exchanged second =
      exchange_once(**again, request, request_length, type, answer, answer_length, fd);
  if (second.status != 0) failed(*again, second, type);
  return second.status;
}

void Link::forget_mapping(uint64_t id) {
  ConnectionRef connection;
  {
    std::lock_guard lock(mutex_);
    connection = connection_;
  }
  if (connection != nullptr) connection->forget_mapping(id);
}

Result<PixelMapping> Link::map_from_host(const ConnectionRef& connection, uint64_t id) {
  wire::IdRequest request{{}, id};
  wire::MapAnswer answer{};
  UniqueFd file;
  const Exchanged asked = ask_once<Type::kMap>(*connection, request, answer, &file);
  if (asked.status != 0) {
    failed(connection, asked, Type::kMap);
    return Failure{asked.status};
  }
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
  holdings_.mapped(id, {answer.width, answer.height, answer.gl_format, answer.gl_type},
                   std::move(file));
  return mapping;
}

Result<Mapping> Link::mapping_for(const ConnectionRef& connection, uint64_t id) {
  if (Mapping known = connection->find_mapping(id)) return known;
  Result<PixelMapping> made = map_from_host(connection, id);
  if (!made.ok()) return Failure{made.status()};
  return connection->keep_mapping(id, std::make_shared<const PixelMapping>(std::move(*made)));
}

uint64_t Link::connection() {
  std::lock_guard lock(mutex_);
  return connection_ != nullptr ? connection_->number : 0;
}

Result<staging::Stage> Link::make_stage(size_t bytes) {
  const Result<ConnectionRef> current_connection = current();
  if (!current_connection.ok()) return Failure{current_connection.status()};
  const ConnectionRef& connection = *current_connection;
  wire::StageRequest request{{}, bytes};
  wire::StageAnswer answer{};
  UniqueFd file;
  const Exchanged asked = ask_once<Type::kStage>(*connection, request, answer, &file);
  // A host slow to answer costs this one stage: the block comes from the heap.
  if (asked.status != 0) {
    failed(connection, asked, Type::kStage);
    return Failure{asked.status};
  }
  if (answer.status != 0) return Failure{answer.status};
  // Only a file that can neither shrink nor grow is safe to write through.
  struct stat info {};
  const uint64_t length = round_up_to_page(uint64_t{wire::kStagePixelsOffset} + answer.bytes);
  const int seals = file ? fcntl(file.get(), F_GET_SEALS) : -1;
  if (answer.bytes < bytes || answer.bytes > SIZE_MAX / 2 || seals < 0 ||
      (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW) ||
      fstat(file.get(), &info) != 0 || uint64_t(info.st_size) < length)
    return Failure{-EPROTO};
  Result<SharedMapping> memory =
      SharedMapping::map(file, static_cast<size_t>(length), PROT_READ | PROT_WRITE);
  if (!memory.ok()) return Failure{memory.status()};
  staging::Stage stage;
  stage.connection = connection->number;
  stage.id = answer.stage;
  stage.memory = std::move(*memory);
  stage.capacity = static_cast<size_t>(answer.bytes);
  return stage;
}

uint64_t Link::create(wire::CreateRequest request) {
  wire::Answer answer{};
  const int status = ask<Type::kCreate>(request, answer);
  if (status == 0 && answer.status == wire::kBudgetRefusal)
    TqLogPrint(ZEL_LEVEL_FAILURE, "ZEL",
               "libzel: the host refused a buffer of %dx%d: its budget %s is used up\n",
               request.width, request.height,
               wire::budget_option(static_cast<wire::Budget>(answer.value)));
  if (status != 0 || answer.status != 0) return 0;
  holdings_.created(answer.value, {request.width, request.height, request.gl_format, request.gl_type},
                    answer.tag);
  return answer.value;
}

int32_t Link::destroy(wire::IdRequest request) {
  holdings_.destroyed(request.id);
  forget_mapping(request.id);
  return tell<Type::kDestroy>(request);
}

int32_t Link::register_use(wire::IdRequest request) {
  wire::Answer answer{};
  const int status = ask<Type::kRegister>(request, answer);
  if (status != 0) return status;
  if (answer.status == 0) holdings_.registered(request.id, answer.tag);
  return answer.status;
}

int32_t Link::unregister_use(wire::IdRequest request) {
  holdings_.unregistered(request.id);
  forget_mapping(request.id);
  return tell<Type::kUnregister>(request);
}

int32_t Link::update(uint64_t id, int32_t left, int32_t top, int32_t width, int32_t height,
                     uint32_t gl_format, uint32_t gl_type, const void* pixels) {
  const uint32_t bpp = wire::bytes_per_pixel(gl_format, gl_type);
  uint64_t bytes = 0;
  if (bpp == 0 || left < 0 || top < 0 || !wire::rectangle_bytes(width, height, bpp, &bytes) ||
      (bytes != 0 && pixels == nullptr))
    return -EINVAL;
  if (bytes != 0) {
    const Result<ConnectionRef> connection = current();
    if (!connection.ok()) return connection.status();
    const Result<Mapping> found = mapping_for(*connection, id);
    if (!found.ok()) return found.status();
    const PixelMapping& mapping = *found.value();
    if (gl_format != mapping.gl_format || gl_type != mapping.gl_type ||
        int64_t{left} + width > mapping.width || int64_t{top} + height > mapping.height)
      return -EINVAL;
    if (const auto claim = staging::claim(pixels, bytes, id, (*connection)->number)) {
      // The pixels already lie in a stage: the host copies them from there.
      wire::StagedUpdateRequest request{
          {{}, id, left, top, width, height, gl_format, gl_type, bytes}, claim->stage, claim->ticket};
      return tell<Type::kStagedUpdate>(request);
    }
    if (!staging::wait_for_copies(id, (*connection)->number, (*connection)->timeout_ms))
      return -ETIMEDOUT;
    // No lock: the mapping stays while this thread holds it, and threads
    // that upload into one buffer at once race on its pixels just as they
    // would in the guest's own memory.
    const size_t row = size_t(width) * bpp;
    const size_t stride = size_t(mapping.width) * bpp;
    uint8_t* target = mapping.pixels.data() + size_t(top) * stride + size_t(left) * bpp;
    const auto* source = static_cast<const uint8_t*>(pixels);
    if (row == stride) {
      std::memcpy(target, source, row * size_t(height));
    } else {
      for (int32_t y = 0; y < height; ++y) std::memcpy(target + y * stride, source + y * row, row);
    }
  }
  wire::UpdateRequest request{{}, id, left, top, width, height, gl_format, gl_type, bytes};
  // Not answered: the pixels are already in the host's memory, so nothing is
  // left to wait for, and the connection keeps the host's view in the order
  // each thread made its calls. What the host could refuse here was checked
  // against its mapping above.
  return tell<Type::kUpdate>(request);
}

int32_t Link::post() {
  wire::HeaderOnly request{};
  return tell<Type::kPost>(request);
}

std::optional<int32_t> Link::gl_transport() {
  wire::HeaderOnly request{};
  wire::Answer answer{};
  const int status = ask<Type::kGlTransport>(request, answer);
  if (status != 0 || answer.status != 0) return std::nullopt;
  return static_cast<int32_t>(answer.value);
}

}  // namespace

}  // namespace zel

using zel::Link;

extern "C" ZEL_EXPORT uint64_t ctlCreateBuffer(int32_t width, int32_t height, uint32_t glFormat,
                                               uint32_t glType) {
  return Link::instance().create({{}, width, height, glFormat, glType});
}

extern "C" ZEL_EXPORT int32_t ctlDestroyBuffer(uint64_t id) {
  return Link::instance().destroy({{}, id});
}

extern "C" ZEL_EXPORT int32_t ctlRegisterBuffer(uint64_t id) {
  return Link::instance().register_use({{}, id});
}

extern "C" ZEL_EXPORT int32_t ctlUnregisterBuffer(uint64_t id) {
  return Link::instance().unregister_use({{}, id});
}

extern "C" ZEL_EXPORT int32_t ctlUpdateBuffer(uint64_t id, int32_t left, int32_t top, int32_t width,
                                              int32_t height, uint32_t glFormat, uint32_t glType,
                                              const void* pixels) {
  return Link::instance().update(id, left, top, width, height, glFormat, glType, pixels);
}

extern "C" ZEL_EXPORT int32_t ctlPostFramebuffer(void) { return Link::instance().post(); }

// The host's answer; while no host answers, the setting ZEL_GL_TRANSPORT.
extern "C" ZEL_EXPORT int32_t ZelGetGlTransport(void) {
  if (std::optional<int32_t> answer = Link::instance().gl_transport()) return *answer;
  return zel::settings::flag(zel::settings::kGlTransport) ? 1 : 0;
}
