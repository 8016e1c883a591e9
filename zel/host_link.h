// Private to libzel: the process's link to the host renderer, declared once
// for the files that make it up (connection.cpp: the connection and its hello;
// exchange.cpp: a request and its answer within the deadline;
// mapping_cache.cpp: the host buffers' memory mapped here; comeback.cpp: held
// buffers brought back over a new connection; host_calls.cpp: the host calls).
//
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
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "composer_calls.h"
#include "holdings.h"
#include "requests.h"
#include "result.h"
#include "shared_mapping.h"
#include "staging.h"
#include "unique_fd.h"
#include "zel_protocol.h"

namespace zel::host_link {

using wire::Type;

constexpr int kDefaultTimeoutMs = 2000;
// Mappings kept per process; a 32-bit guest has little address space to spare.
constexpr size_t kMaxCachedMappings = 64;

int64_t now_ms();

// Whether a memory file from the host can be mapped for `bytes` of pixels:
// it must hold them and be sealed against shrinking, since a file that
// shrank under the mapping would fault this process on its next write.
bool memory_file_is_safe(uint64_t id, int fd, uint64_t bytes);

// A host buffer's memory file as mapped here (nothing for a buffer of no
// pixels), with the geometry the host reported for it; unmapped when the last
// thread using it lets go.
struct PixelMapping {
  SharedMapping pixels;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t gl_format = 0;
  uint32_t gl_type = 0;
};

using Mapping = std::shared_ptr<const PixelMapping>;

// One update ring of a connection and the records published in it, under
// `mutex` (taken by the threads that share it, past the rings' bound, and
// while it is asked for).
struct UpdateRing {
  std::atomic<bool> made{false};  // `memory` is set, and stays while the connection lives
  SharedMapping memory;
  std::mutex mutex;
  // The lease (the host's awake_through) for which a doorbell went: one is
  // enough for all the records past it.
  std::atomic<uint32_t> rung_past{0};
  uint32_t tail = 0;
};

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
  uint32_t max_layers = 0;  // the most layers the host composes in one list (its hello's)
  std::mutex answer_mutex;
  std::mutex mappings_mutex;  // held for a lookup or a change, never for a copy
  std::map<uint64_t, Mapping> mappings;
  // The update rings the host made for this connection: the first when it
  // was greeted (none when the host makes none), the others as threads of
  // this process first publish, so that threads do not queue on one tail.
  UpdateRing rings[wire::kMaxRingsPerConnection];
  // Cleared once the host refused a ring or made none: every thread then
  // publishes in the first, if there is one.
  std::atomic<bool> more_rings{true};
  // Counts every mapping that left `mappings`: a thread's remembered mapping
  // (Link::update) holds only while this is what it was when it looked.
  std::atomic<uint64_t> mappings_epoch{0};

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
    if (mappings.size() >= kMaxCachedMappings) {
      mappings.erase(mappings.begin());
      mappings_epoch.fetch_add(1, std::memory_order_release);
    }
    mappings.emplace(id, made);
    return made;
  }
  void forget_mapping(uint64_t id) {
    std::lock_guard lock(mappings_mutex);
    if (mappings.erase(id) != 0) mappings_epoch.fetch_add(1, std::memory_order_release);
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
  // Composition lists (composition.cpp).
  uint32_t compose_limit();
  bool holds(uint64_t id);
  int32_t compose(const ZelComposeLayer* layers, uint32_t count);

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
    link.current_number_ = 0;
    if (ConnectionRef inherited = std::move(link.connection_)) {
      inherited->mappings.clear();
      inherited->mappings_epoch.fetch_add(1);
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
  // The same for the calling thread's uploads: the connection it used last
  // while that is still current, taken without the lock or a shared count.
  // The reference holds until this thread's next call of it.
  Result<const ConnectionRef*> current_for_thread();
  Result<ConnectionRef> connect_now();
  // `connection` failed: it stops being current, if it still is.
  void lose(const ConnectionRef& connection, const char* what, int error);
  // Logs the outage once until the next connection: `format` takes this
  // process's pid, the socket's path and `detail`.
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
  // The same, first over `connection` (a current one the caller holds).
  int exchange_over(const ConnectionRef& connection, void* request, size_t request_length,
                    Type type, void* answer, size_t answer_length, UniqueFd* fd);
  // The same, typed by the request's rule: a request that is not waited
  // for, and one that waits for the record that answers its type.
  template <Type kType>
  int tell(typename wire::Request<kType>::Body& request) {
    return exchange(&request, sizeof request, kType);
  }
  template <Type kType>
  int tell_over(const ConnectionRef& connection, typename wire::Request<kType>::Body& request) {
    return exchange_over(connection, &request, sizeof request, kType, nullptr, 0, nullptr);
  }
  template <Type kType>
  int ask(typename wire::Request<kType>::Body& request,
          typename wire::Request<kType>::Reply& answer, UniqueFd* fd = nullptr) {
    return exchange(&request, sizeof request, kType, &answer, sizeof answer, fd);
  }
  // A request that is not waited for, over `connection` alone, never sent
  // again over another: what it names (a stage) is that connection's, and
  // means nothing to another host.
  template <Type kType>
  int tell_only_over(const ConnectionRef& connection, typename wire::Request<kType>::Body& request) {
    const Exchanged sent =
        exchange_once(*connection, &request, sizeof request, kType, nullptr, 0, nullptr);
    if (sent.status != 0) failed(connection, sent, kType);
    return sent.status;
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

  // One update ring of the connection, asked of the host once it is greeted
  // and again as each of the first threads publishes; nothing when the host
  // makes none (or no more).
  static SharedMapping ask_for_ring(Connection& connection);
  // The ring the calling thread publishes in (asked of the host at the
  // thread's first record), or null when the connection has none.
  static UpdateRing* thread_ring(Connection& connection);
  // An update whose pixels are in the buffer, published in the connection's
  // ring: kNo when there is no ring or no free slot (it goes as a message),
  // kRing when the host sleeps and must be rung.
  enum class Posted { kNo, kQuiet, kRing };
  static Posted post_to_ring(Connection& connection, const wire::RingRecord& record);

  // The buffer's mapping, from the connection's cache or asked of the host
  // over it.
  Result<Mapping> mapping_for(const ConnectionRef& connection, uint64_t id);
  // The same for the calling thread's upload, remembered for its next one.
  Result<Mapping> mapping_for_thread(const ConnectionRef& connection, uint64_t id);
  Result<PixelMapping> map_from_host(const ConnectionRef& connection, uint64_t id);
  void forget_mapping(uint64_t id);

  std::mutex mutex_;
  ConnectionRef connection_;
  // connection_'s number, 0 while there is none; read without the lock.
  std::atomic<uint64_t> current_number_{0};
  uint64_t connections_made_ = 0;  // under the lock
  bool connected_before_ = false;  // under the lock
  Holdings holdings_;
  std::atomic<bool> outage_reported_{false};
};

}  // namespace zel::host_link
