// The link's connection to the host: made on first use and after a loss,
// greeted with the hello (version, user, budget), and dropped when a socket
// fails, with the outage logged once until the next connection.
#include "host_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "page_size.h"
#include "settings.h"
#include "socket_path.h"
#include "support_calls.h"

namespace zel::host_link {

namespace {

// Read for each new connection, like the socket path.
int configured_timeout_ms() {
  const char* text = std::getenv(settings::kHostTimeout);
  const int parsed = text != nullptr ? std::atoi(text) : 0;
  return parsed > 0 ? parsed : kDefaultTimeoutMs;
}

// Connects `fd` (a blocking socket) and bounds its waits for an answer by
// the deadline (every send and the later receives say MSG_DONTWAIT). When the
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
  const timeval wait{static_cast<time_t>(timeout_ms / 1000),
                     static_cast<suseconds_t>(timeout_ms % 1000 * 1000)};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 ? 0 : -errno;
}

}  // namespace

void Link::report_outage(const char* format, const char* detail) {
  if (outage_reported_.exchange(true)) return;
  TqLogPrint(ZEL_LEVEL_FAILURE, "ZEL", format, static_cast<int>(getpid()),
             wire::configured_socket_path().c_str(), detail);
}

void Link::lose(const ConnectionRef& connection, const char* what, int error) {
  {
    std::lock_guard lock(mutex_);
    if (connection_ == connection) {
      connection_.reset();
      current_number_.store(0, std::memory_order_release);
    }
  }
  // Threads remember the connection they used last until their next call:
  // what it mapped goes now, not with the last of them.
  {
    std::lock_guard lock(connection->mappings_mutex);
    connection->mappings.clear();
    connection->mappings_epoch.fetch_add(1, std::memory_order_release);
  }
  std::string detail = std::string(what) + ": " + std::strerror(error);
  report_outage("libzel: pid %d: lost the host renderer at %s: %s\n", detail.c_str());
}

Result<ConnectionRef> Link::current() {
  std::lock_guard lock(mutex_);
  if (connection_ == nullptr) {
    Result<ConnectionRef> made = connect_now();
    if (!made.ok()) return made;
    connection_ = std::move(*made);
    current_number_.store(connection_->number, std::memory_order_release);
  }
  return connection_;
}

SharedMapping Link::ask_for_ring(Connection& connection) {
  wire::HeaderOnly request{};
  wire::Answer answer{};
  UniqueFd file;
  const Exchanged asked = ask_once<Type::kRing>(connection, request, answer, &file);
  // A host that makes no ring (or answers late) is served with messages.
  if (asked.status != 0 || answer.status != 0 || answer.value != wire::kRingSlots || !file)
    return {};
  const size_t length = size_t(round_up_to_page(wire::kRingBytes));
  struct stat info {};
  const int seals = fcntl(file.get(), F_GET_SEALS);
  if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW) ||
      fstat(file.get(), &info) != 0 || uint64_t(info.st_size) < length)
    return {};
  Result<SharedMapping> mapped = SharedMapping::map(file, length, PROT_READ | PROT_WRITE);
  return mapped.ok() ? std::move(*mapped) : SharedMapping();
}

UpdateRing* Link::thread_ring(Connection& connection) {
  // Threads are numbered in the order they first publish, in this process:
  // the first kMaxRingsPerConnection have a ring each, later ones share.
  static std::atomic<uint32_t> threads_publishing{0};
  thread_local const uint32_t number = threads_publishing.fetch_add(1, std::memory_order_relaxed);
  UpdateRing& first = connection.rings[0];
  if (!first.made.load(std::memory_order_acquire)) return nullptr;
  UpdateRing& own = connection.rings[number % wire::kMaxRingsPerConnection];
  if (own.made.load(std::memory_order_acquire)) return &own;
  if (!connection.more_rings.load(std::memory_order_relaxed)) return &first;
  std::lock_guard lock(own.mutex);
  if (own.made.load(std::memory_order_relaxed)) return &own;
  own.memory = ask_for_ring(connection);
  if (!own.memory) {
    // An older host makes one ring per connection.
    connection.more_rings.store(false, std::memory_order_relaxed);
    return &first;
  }
  own.made.store(true, std::memory_order_release);
  return &own;
}

Link::Posted Link::post_to_ring(Connection& connection, const wire::RingRecord& record) {
  UpdateRing* ring = thread_ring(connection);
  if (ring == nullptr) return Posted::kNo;
  auto* control = reinterpret_cast<wire::RingControl*>(ring->memory.data());
  uint32_t tail = 0;
  {
    std::lock_guard lock(ring->mutex);
    const uint32_t head = __atomic_load_n(&control->head, __ATOMIC_ACQUIRE);
    if (ring->tail - head >= wire::kRingSlots) return Posted::kNo;
    std::memcpy(ring->memory.data() + wire::kRingSlotsOffset +
                    size_t(ring->tail & (wire::kRingSlots - 1)) * sizeof record,
                &record, sizeof record);
    // Sequentially consistent, as the load below and the host's store and
    // load before it sleeps: either the host sees the new tail, or this
    // sees that it sleeps.
    tail = ++ring->tail;
    __atomic_store_n(&control->tail, tail, __ATOMIC_SEQ_CST);
  }
  wire::RingControl lease{};
  lease.awake_until = __atomic_load_n(&control->awake_until, __ATOMIC_SEQ_CST);
  lease.awake_through = __atomic_load_n(&control->awake_through, __ATOMIC_SEQ_CST);
  const uint32_t now = uint32_t(now_ms());
  if (wire::ring_quiet(lease, tail, now)) return Posted::kQuiet;
  if (!wire::ring_awake_at(lease.awake_until, now)) return Posted::kRing;
  // Past the lease: the host looks at the tail again after each lease it
  // grants, so one doorbell per lease takes every record past it.
  return ring->rung_past.exchange(lease.awake_through) != lease.awake_through ? Posted::kRing
                                                                              : Posted::kQuiet;
}

Result<const ConnectionRef*> Link::current_for_thread() {
  // Threads that upload at once would otherwise meet on the link's lock and
  // on the connection's count of owners, both in one cache line each.
  // Its number is kept beside it: the connection's own line is written by
  // every send.
  thread_local ConnectionRef last;
  thread_local uint64_t last_number = 0;
  const uint64_t live = current_number_.load(std::memory_order_acquire);
  if (live == 0 || last_number != live) {
    Result<ConnectionRef> now = current();
    if (!now.ok()) return Failure{now.status()};
    last = std::move(*now);
    last_number = last->number;
  }
  return &last;
}

// Called with the lock held; nobody else sees the connection before it
// returns.
Result<ConnectionRef> Link::connect_now() {
  const std::string path = wire::configured_socket_path();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    report_outage("libzel: pid %d: no host renderer at %s: %s\n", "the path is too long");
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
    report_outage("libzel: pid %d: no host renderer at %s: %s\n", detail);
    return Failure{connected};
  }
  // Pixels go to whoever listens there: it must be this user's host (or root's).
  ucred peer{};
  socklen_t peer_length = sizeof peer;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0 ||
      (peer.uid != geteuid() && peer.uid != 0)) {
    report_outage("libzel: pid %d: refusing the host renderer at %s: %s\n",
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
    report_outage("libzel: pid %d: lost the host renderer at %s: %s\n", detail.c_str());
    return Failure{greeted.status};
  }
  if (answer.status != 0) {
    char detail[160];
    if (answer.status == wire::kOtherUserRefusal) {
      std::snprintf(detail, sizeof detail,
                    "it serves only uid %u, and this process runs as uid %u (start the host with "
                    "--allow-other-users to serve it)",
                    answer.served_uid, static_cast<unsigned>(geteuid()));
      report_outage("libzel: pid %d: the host renderer at %s refused this process: %s\n", detail);
      return Failure{answer.status};
    }
    if (answer.status == wire::kBudgetRefusal) {
      std::snprintf(detail, sizeof detail, "its budget %s is used up",
                    wire::budget_option(static_cast<wire::Budget>(answer.budget)));
      report_outage("libzel: pid %d: the host renderer at %s refused this process: %s\n", detail);
      return Failure{answer.status};
    }
    std::snprintf(detail, sizeof detail, "it speaks protocol version %u, this library %u",
                  answer.version, wire::kVersion);
    report_outage("libzel: pid %d: refusing the host renderer at %s: %s\n", detail);
    return Failure{answer.status};
  }
  connection->max_layers = std::min(answer.max_layers, wire::kMaxComposeLayers);
  if (!settings::flag(settings::kNoUpdateRing)) {
    connection->rings[0].memory = ask_for_ring(*connection);
    connection->rings[0].made.store(bool(connection->rings[0].memory), std::memory_order_release);
  }
  if (connected_before_ && !bring_back(connection)) return Failure{-EPIPE};
  connected_before_ = true;
  outage_reported_ = false;
  return connection;
}

}  // namespace zel::host_link
