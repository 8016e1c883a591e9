/*
 * Runs the host's socket and event loop on one thread: start() prepares the directory, binds the
 * listener and routes signals into a descriptor, and run() then polls the signals, the listener
 * and the guests together. An incoming message goes through serve() to handle(), which checks its
 * framing before the buffer store or the presenter acts on it, and the reply leaves through
 * answer(). Replies that cannot go at once wait in the connection's outbox, which the loop flushes
 * in order. Code that holds a Connection marks it broken rather than erasing it, and
 * end_connection() later gives back its buffers, budget count and descriptors. A guest beyond a
 * budget still gets a connection, just long enough to be told why it is refused.
 */
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "log.h"
#include "message_io.h"
#include "socket_path.h"
#include "zel_protocol.h"

namespace zel::host {

namespace {

using wire::Type;

// Messages served from one connection before the others get their turn.
constexpr int kMessagesPerTurn = 32;
// Guests turned away that have not yet said anything, kept to be told why.
constexpr size_t kMaxTurnedAway = 16;
// Answers kept for a guest that does not take them; with so many waiting,
// its requests are not read until it does.
constexpr size_t kMaxUnsentAnswers = 64;
// How soon a send that no socket event will announce is tried again.
constexpr int kRetryMs = 10;

// Send failures that pass: the guest's queue is full, the kernel's count of
// descriptors in flight is at its limit, memory is short for a moment.
bool passing(int error) {
  // Errors outside this list, such as EPIPE or ECONNRESET, make send_now() mark the connection
  // broken; these leave the answer in the outbox for another try.
  return error == EAGAIN || error == EWOULDBLOCK || error == ETOOMANYREFS || error == ENOBUFS ||
         error == ENOMEM || error == EINTR;
}

// Refusing descriptors on a socket, where the kernel can (Linux 6.16 on);
// accepted sockets take it from the listener. Older C libraries lack the name.
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

// The value comes straight from a guest's header, so it may match no enumerator; it then falls out
// of the switch to the last return. The results are string literals, so a caller may keep the
// pointer.
const char* type_name(uint32_t type) {
  switch (static_cast<Type>(type)) {
    case Type::kHello: return "hello";
    case Type::kCreate: return "create";
    case Type::kDestroy: return "destroy";
    case Type::kRegister: return "register";
    case Type::kUnregister: return "unregister";
    case Type::kMap: return "map";
    case Type::kUpdate: return "update";
    case Type::kPost: return "post";
    case Type::kGlTransport: return "gl-transport";
    case Type::kInspect: return "inspect";
    case Type::kStats: return "stats";
    case Type::kAnswer: return "answer";
  }
  return "unknown request";
}

// The copy includes the terminating NUL, so the path plus one byte has to fit in sun_path.
sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);  // length checked by the options
  return address;
}

// Works on the text alone: "/run/zel/sock" gives "/run/zel", "/sock" gives "/", and a bare "sock"
// gives ".", the current directory.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The socket's directory: created 0700 when missing. The default directory
// lives in /tmp, so it must also be ours and closed to everyone else.
bool prepare_directory(const std::string& socket_path, bool must_be_private) {
  const std::string dir = parent_of(socket_path);
  // EEXIST is no failure here, but it also comes back when the name belongs to a file or a link,
  // so the check below still has to look at what is there. Parents further up are not created.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    log_line("cannot create %s: %s", dir.c_str(), std::strerror(errno));
    return false;
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link to a directory is refused as well: whoever
  // owns the link could point it elsewhere later.
  if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    log_line("%s is not a directory", dir.c_str());
    return false;
  }
  // The mask 077 covers all group and other bits: mode 0750 leaves 050 and is refused, 0700 leaves
  // 0 and passes. A directory the user chose is not held to this.
  if (must_be_private && (info.st_uid != getuid() || (info.st_mode & 077) != 0)) {
    log_line("refusing %s: it must belong to uid %u and be closed to others (mode 0700)",
             dir.c_str(), static_cast<unsigned>(getuid()));
    return false;
  }
  return true;
}

// A socket file left by a host that is gone is removed; a live host or a
// file that is not a socket stops this one.
bool clear_stale_socket(const std::string& path) {
  struct stat info {};
  // A path that cannot be examined is taken as free; should something be in the way after all,
  // bind() in start() fails and reports it.
  if (lstat(path.c_str(), &info) != 0) return true;
  if (!S_ISSOCK(info.st_mode)) {
    log_line("%s exists and is not a socket", path.c_str());
    return false;
  }
  // The probe uses the listener's own socket type, since a connect between different types fails
  // even when a host is there. A connect that succeeds proves a live listener; the probe closes
  // itself on return.
  UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  const sockaddr_un address = socket_address(path);
  if (probe && connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    log_line("another host is listening on %s", path.c_str());
    return false;
  }
  // The file has to go because bind() fails with EADDRINUSE on an existing path, even when no
  // process has the socket open any more.
  unlink(path.c_str());
  return true;
}

// Starts an answer to `request`: it repeats the request's sequence number, by which the guest can
// pair the two, and gives the record's own size as its length. The record is initialised as a
// whole, so fields a caller leaves alone do not carry stack leftovers to the guest.
template <typename Record>
Record make_answer_record(const wire::Header& request) {
  Record record{};
  record.header = wire::make_header(Type::kAnswer, sizeof(Record), request.sequence, 0);
  return record;
}

}  // namespace

// One message as it arrived, with what the receive call said about it. Only the first `length`
// bytes of `bytes` are set. `header` stays zeroed until handle() has seen that enough bytes came
// and copies it, so wants_answer() means nothing before that.
struct Server::Received {
  alignas(8) unsigned char bytes[wire::kMaxMessageBytes];
  size_t length = 0;
  bool oversized = false;
  bool carried_descriptors = false;
  wire::Header header{};

  template <typename Record>
  bool body(Record& record) const {
    // The size must match exactly, neither shorter nor longer, so a record is never filled in
    // part. The copy also avoids reading the raw bytes through a pointer of another type.
    if (length != sizeof(Record)) return false;
    std::memcpy(&record, bytes, sizeof(Record));
    return true;
  }
  bool wants_answer() const { return (header.flags & wire::kFlagAnswer) != 0; }
};

// Keeps a reference to `options`, so the caller's object must outlive the server.
Server::Server(const Options& options)
    : options_(options), budgets_(options.budgets), presenter_(options) {
  // The presenter learns through this observer that a buffer is being released. The lambda holds
  // `this`, so the server must stay at one address as long as its store can call it.
  store_.set_release_observer([this](const HostBuffer& buffer) { presenter_.buffer_released(buffer); });
}

Server::~Server() {
  // Without the flag, a host that gave up because another one is listening would delete that
  // host's socket file on its way out.
  if (bound_) unlink(options_.socket_path.c_str());
}

bool Server::start() {
  // The host holds every guest's pixels: no other process of this user may
  // read them through /proc/<pid>/fd, /proc/<pid>/mem or a debugger.
  if (prctl(PR_SET_DUMPABLE, 0) != 0) {
    log_line("cannot make the host private (prctl PR_SET_DUMPABLE): %s", std::strerror(errno));
    return false;
  }
  const std::string& path = options_.socket_path;
  // The paths are compared as text, so naming the default path explicitly brings the same
  // ownership and mode check as leaving the option out.
  const bool is_default = path == wire::default_socket_path();
  if (!prepare_directory(path, is_default) || !clear_stale_socket(path)) return false;

  // Done before a guest can be admitted, and before the budgets are logged below, so the figures
  // printed are the fitted ones.
  const std::string descriptors = fit_to_descriptor_limit(budgets_);
  // Taken while descriptors are still to be had. It is never read; it just occupies a slot that
  // accept_one() can free when the process has run out.
  reserve_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  listener_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const sockaddr_un address = socket_address(path);
  if (!listener_ ||
      bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    log_line("cannot bind %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  // From here on the socket file is this host's own, and the destructor removes it, also when a
  // later step of start() fails.
  bound_ = true;
  // A guest has nothing to hand the host. Where the kernel cannot refuse
  // descriptors, whatever arrives is closed off the serving thread.
  const int refuse_rights = 0;
  // Set before listen(), because a guest cannot connect until then and so none can get a socket
  // without the setting. A failure is not fatal: the flag stays false, and descriptors that arrive
  // are handed to closer_ instead.
  passrights_refused_ = !options_.without_passrights &&
                        setsockopt(listener_.get(), SOL_SOCKET, SO_PASSRIGHTS, &refuse_rights,
                                   sizeof refuse_rights) == 0;
  if (listen(listener_.get(), 64) != 0) {
    log_line("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }

  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&set, signal_number);
  // signalfd delivers only signals that are blocked; left unblocked, SIGTERM or SIGUSR1 would take
  // its default action and kill the process before run() could read it.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) {
    log_line("signalfd: %s", std::strerror(errno));
    return false;
  }
  // A write to a peer that has gone then fails with EPIPE instead of ending the host.
  signal(SIGPIPE, SIG_IGN);
  // After the signals are blocked: the outputs' threads inherit the mask.
  std::string why;
  if (!presenter_.start(why)) {
    log_line("cannot start: %s", why.c_str());
    return false;
  }
  if (Tracer* tracer = presenter_.outputs().tracer()) tracer->name_this_thread("serving");
  log_line("budgets: connections %u (%u per user), buffers %u (%u per connection), buffer memory "
           "%llu bytes (%llu per connection), %s; descriptors from guests %s",
           budgets_.connections, budgets_.connections_per_user, budgets_.buffers,
           budgets_.buffers_per_connection, static_cast<unsigned long long>(budgets_.bytes),
           static_cast<unsigned long long>(budgets_.bytes_per_connection), descriptors.c_str(),
           passrights_refused_ ? "refused by the kernel" : "closed off the serving thread");
  log_line("listening on %s (display %dx%d, buffer memory cap %llu bytes%s)", path.c_str(),
           options_.display_width, options_.display_height,
           static_cast<unsigned long long>(budgets_.bytes),
           options_.inspect ? ", inspection on" : "");
  return true;
}

int Server::run() {
  std::vector<pollfd> polled;
  std::vector<ConnectionId> ids;
  for (;;) {
    // Tested before poll, because with the last guest gone and no timeout set the loop could
    // otherwise sleep without end.
    if (idle_stop_) {
      log_line("stopping: the last guest has left");
      break;
    }
    // Slots 0 and 1 are fixed, so the guest at ids[i] is found at polled[i + 2]. Both lists are
    // rebuilt in each round, since guests come and go between polls.
    polled.assign({{signals_.get(), POLLIN, 0},
                   {listener_.get(), POLLIN, 0}});
    ids.clear();
    // Minus one waits until something happens. A single connection whose send failed without a
    // later socket event shortens the wait to kRetryMs for the whole loop.
    int timeout_ms = -1;
    for (auto& [id, connection] : connections_) {
      // A guest with a full outbox is not polled for input, which leaves its requests in the
      // socket queue until it takes answers. poll still reports POLLHUP and POLLERR when no events
      // are asked for.
      short events = connection.outbox.size() < kMaxUnsentAnswers ? POLLIN : 0;
      if (!connection.outbox.empty()) {
        // POLLOUT is left out here because the socket may already be writable while the send fails
        // for another reason; poll would then return at once, over and over.
        if (connection.retry_later) timeout_ms = kRetryMs;
        else events |= POLLOUT;
      }
      polled.push_back({connection.socket.get(), events, 0});
      ids.push_back(id);
    }
    if (poll(polled.data(), polled.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      log_line("poll: %s", std::strerror(errno));
      return 1;
    }
    if ((polled[0].revents & POLLIN) != 0 && !handle_signal()) break;
    if ((polled[1].revents & POLLIN) != 0) accept_guests();
    for (size_t i = 0; i < ids.size(); ++i) {
      const short events = polled[i + 2].revents;
      // Accepting guests just before this may have closed an older one that was turned away, so
      // the connection is looked up by id again. Ids are not reused, so a stale one finds nothing.
      auto it = connections_.find(ids[i]);
      if (it == connections_.end()) continue;
      Connection& connection = it->second;
      if (!connection.outbox.empty() && ((events & POLLOUT) != 0 || connection.retry_later))
        flush_outbox(connection);
      if (events == 0 || events == POLLOUT) continue;
      // Input goes before a hangup: a guest that sent requests and then closed reports both, and
      // its last messages are still read. The end of the stream then marks the connection broken.
      if ((events & POLLIN) != 0) serve(it->first, connection);
      else if ((events & (POLLHUP | POLLERR)) != 0) connection.broken = true;  // nothing left to read
    }
    // Broken connections are erased here, not where they break, because serve() and the functions
    // below it still hold references to them. `next` is taken first, since erasing invalidates
    // `it`.
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->second.broken) end_connection(it->first, "ended");
      it = next;
    }
  }
  presenter_.finish();
  print_status();
  return 0;
}

bool Server::handle_signal() {
  signalfd_siginfo info{};
  bool keep_running = true;
  // Reads until the non-blocking descriptor has no more, so signals of different kinds that are
  // pending together are handled in one go. A stop signal does not cut this short: a SIGUSR1
  // behind it still gets its snapshot.
  while (read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGUSR1) {
      presenter_.write_snapshot();
      print_status();
    } else {
      log_line("stopping on signal %u", info.ssi_signo);
      keep_running = false;
    }
  }
  return keep_running;
}

void Server::print_status() {
  const StoreCounters& counters = store_.counters();
  // The text built for the last argument is a temporary that lives until the whole call ends, so
  // its c_str() stays valid while the line is written.
  log_line("status: frames %llu (posts %llu), uploads %llu (%llu bytes), buffers %zu (%llu bytes), "
           "connections %zu%s",
           static_cast<unsigned long long>(presenter_.frames()),
           static_cast<unsigned long long>(presenter_.posts()),
           static_cast<unsigned long long>(counters.uploads),
           static_cast<unsigned long long>(counters.upload_bytes), store_.live_buffers(),
           static_cast<unsigned long long>(store_.buffer_bytes()), connections_.size(),
           presenter_.outputs().has_outputs()
               ? (", frames dropped by outputs " + std::to_string(presenter_.outputs().dropped())).c_str()
               : "");
}

void Server::accept_guests() {
  // A bounded number per turn, so that a flood of connections cannot keep
  // the guests already served waiting.
  for (int accepted = 0; accepted < kMessagesPerTurn && accept_one(); ++accepted) {
  }
}

bool Server::accept_one() {
  UniqueFd guest(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!guest && (errno == EMFILE || errno == ENFILE)) {
    // Out of descriptors (which accept says before it looks for a guest):
    // when one is waiting, the reserve (or the guest turned away with it
    // before) makes room to tell it so.
    pollfd waiting{listener_.get(), POLLIN, 0};
    // Accept reports the missing descriptor even with an empty queue; without this look the
    // reserve would be given up for nobody.
    if (poll(&waiting, 1, 0) != 1) return false;
    // Either way one slot comes free. When an earlier refused guest already sits in the reserve's
    // slot, that guest is closed and the new one takes the slot over.
    if (reserve_) reserve_.reset();
    else close_oldest_turned_away(true);
    guest.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!guest) {
      // The guest left between poll and accept, so the freed slot is filled again at once;
      // otherwise the next shortage would find no reserve.
      reserve_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
      return false;
    }
    // The pid is passed as 0 because the peer's credentials are not read on this path.
    turn_away(std::move(guest), 0, wire::Budget::kHostDescriptors, true);
    return true;
  }
  if (!guest) {
    // An empty queue is the normal end of a burst and is not logged. Any failure here returns
    // false, which stops accept_guests() for this turn.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      log_refusal("accept", "accept: %s", std::strerror(errno));
    return false;
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  // The kernel recorded these credentials when the guest connected, so they do not depend on
  // anything the guest says about itself.
  if (getsockopt(guest.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    log_line("refusing a guest: its credentials cannot be read: %s", std::strerror(errno));
    // True means that a guest was dealt with, not that it was taken: the loop goes on to the next
    // one, and this socket closes as `guest` goes out of scope.
    return true;
  }
  if (peer.uid != geteuid() && !options_.allow_other_users) {
    log_refusal("other user",
                "refusing guest pid %d: it runs as uid %u, the host as uid %u "
                "(start the host with --allow-other-users to accept it)",
                static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid),
                static_cast<unsigned>(geteuid()));
    return true;
  }
  // An admission has to be matched by one release. The `counted` flag set below records it, and
  // end_connection() releases for connections that carry it, so guests turned away do not lower
  // the count.
  const wire::Budget over = ledger_.admit(peer.uid);
  if (over != wire::Budget::kNone) {
    turn_away(std::move(guest), peer.pid, over, false);
    return true;
  }
  connections_[adopt_connection(std::move(guest), peer.pid, peer.uid)].counted = true;
  return true;
}

// Gives the guest a connection that is not counted against the ledger, which is why its uid can be
// passed as 0. Both serve() and the cleanup below may find it finished, so `connection` must not
// be used after end_connection().
void Server::turn_away(UniqueFd guest, pid_t pid, wire::Budget budget, bool holds_reserve) {
  log_refusal(wire::budget_option(budget), "refusing guest pid %d: budget %s is used up",
              static_cast<int>(pid), wire::budget_option(budget));
  const ConnectionId id = adopt_connection(std::move(guest), pid, 0);
  Connection& connection = connections_[id];
  connection.turned_away = budget;
  connection.holds_reserve = holds_reserve;
  // libzel says hello as soon as it has connected: usually it is waiting.
  serve(id, connection);
  if (connection.broken) return end_connection(id, "turned away");
  // The new guest is included: with 16 already waiting the count is 17, and the oldest is closed
  // while the newest stays. Guests in the reserve's slot are left out, as accept_one() replaces
  // those itself.
  size_t waiting = 0;
  for (const auto& [other, kept] : connections_)
    if (kept.turned_away != wire::Budget::kNone && !kept.holds_reserve) ++waiting;
  if (waiting > kMaxTurnedAway) close_oldest_turned_away(false);
}

void Server::close_oldest_turned_away(bool holding_reserve) {
  // The map is ordered by id and ids only grow, so the first match is the oldest. The return
  // straight after end_connection() is needed, because the erase invalidates the loop's iterator.
  for (auto& [id, connection] : connections_) {
    if (connection.turned_away != wire::Budget::kNone && connection.holds_reserve == holding_reserve) {
      connection.holds_reserve = false;  // its slot is taken over, not the reserve given back
      end_connection(id, "turned away");
      return;
    }
  }
}

void Server::answer_refusal(Connection& connection, const Received& message) {
  // Set before answering, so the refusal gets one attempt: answer() does not queue anything for a
  // broken connection, and a full socket queue cannot keep this guest around. Its request is not
  // checked beyond having a whole header.
  connection.broken = true;
  if (message.length < sizeof(wire::Header)) return;
  wire::Header header;
  std::memcpy(&header, message.bytes, sizeof header);
  if (header.type == uint32_t(Type::kHello)) {
    auto record = make_answer_record<wire::HelloAnswer>(header);
    record.status = wire::kBudgetRefusal;
    record.version = wire::kVersion;
    record.budget = static_cast<uint32_t>(connection.turned_away);
    return answer(connection, &record, sizeof record);
  }
  auto record = make_answer_record<wire::Answer>(header);
  record.status = wire::kBudgetRefusal;
  record.request_type = header.type;
  record.value = static_cast<uint64_t>(connection.turned_away);
  answer(connection, &record, sizeof record);
}

// `kind` decides which lines count as one burst: refusals by pid use the guest's name, budget
// refusals the option's name, whoever caused them. Text beyond 767 characters is cut, and the
// number held back is added to the next line that passes.
void Server::log_refusal(const std::string& kind, const char* format, ...) {
  uint64_t held_back = 0;
  if (!refusals_.admit(kind, held_back)) return;
  char text[768];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (held_back != 0)
    log_line("%s (and %llu more like it since the last such line)", text,
             static_cast<unsigned long long>(held_back));
  else
    log_line("%s", text);
}

ConnectionId Server::adopt_connection(UniqueFd socket, pid_t pid, uid_t uid) {
  // Ids count up and are not reused. That makes map order the order of arrival and lets a late
  // lookup of a closed connection fail instead of finding another guest.
  const ConnectionId id = next_connection_++;
  Connection& connection = connections_[id];
  connection.socket = std::move(socket);
  connection.pid = pid;
  connection.uid = uid;
  presenter_.outputs().set_guests(static_cast<uint32_t>(connections_.size()));
  if (Tracer* tracer = presenter_.outputs().tracer()) tracer->name_guest(pid);
  return id;
}

// Does the work of one turn of serve() for a message that is already in memory. The connection can
// be erased right here because no loop over the map is running above it, unlike in run().
void Server::handle_message(ConnectionId id, const void* bytes, size_t length,
                            bool carried_descriptors) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& connection = it->second;
  Received message;
  message.length = std::min(length, sizeof message.bytes);
  std::memcpy(message.bytes, bytes, message.length);
  message.oversized = length > sizeof message.bytes;
  message.carried_descriptors = carried_descriptors;
  if (message.length == 0 && !carried_descriptors) connection.broken = true;  // an end, as in serve()
  else handle(id, connection, message);
  if (connection.broken) end_connection(id, "ended");
}

// Reads until the socket is empty, the turn is used up, the link breaks or the outbox is full.
// Messages left behind are not lost: poll reports the socket readable again in the next round. It
// leaves erasing a broken connection to its caller.
void Server::serve(ConnectionId id, Connection& connection) {
  for (int turn = 0; turn < kMessagesPerTurn && !connection.broken &&
                    connection.outbox.size() < kMaxUnsentAnswers;
       ++turn) {
    Received message;
    // A guest has nothing to hand the host: what it sends anyway (where the
    // kernel lets it) is closed unread, off this thread.
    Result<wire::Delivery> got = wire::receive_message(
        connection.socket.get(), message.bytes, sizeof message.bytes, MSG_DONTWAIT);
    if (!got.ok()) {
      const int error = -got.status();
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
      connection.broken = true;
      return;
    }
    // Noted before the descriptors are handed off, so that handle() can refuse the message that
    // brought them.
    message.carried_descriptors = !got->descriptors.empty();
    for (UniqueFd& sent : got->descriptors) closer_.discard(std::move(sent));
    // A read of zero bytes is how this socket type reports its end. An empty message that brought
    // descriptors is no such end; it goes on to handle(), which answers it as too short.
    if (got->length == 0 && !message.carried_descriptors) {  // the guest closed its end
      connection.broken = true;
      return;
    }
    message.length = got->length;
    message.oversized = got->truncated;
    Tracer* tracer = presenter_.outputs().tracer();
    const int64_t start = tracer != nullptr ? Tracer::now_us() : 0;
    handle(id, connection, message);
    if (tracer != nullptr) trace_message(*tracer, connection, message, start);
  }
}

// Must read errno before anything else is called, since logging may change it. After EAGAIN the
// socket itself will report room through POLLOUT; other passing errors, such as ENOBUFS, set
// retry_later, and run() tries again after kRetryMs.
bool Server::send_now(Connection& connection, const void* bytes, size_t length, int fd) {
  if (wire::send_message(connection.socket.get(), bytes, length, fd,
                         MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
    return true;
  const int error = errno;
  if (!passing(error)) {
    log_line("guest pid %d: answer not delivered (%s); its link is broken",
             static_cast<int>(connection.pid), std::strerror(error));
    connection.broken = true;
  }
  connection.retry_later = error != EAGAIN && error != EWOULDBLOCK;
  return false;
}

void Server::answer(Connection& connection, const void* bytes, size_t length, int fd,
                    uint64_t memory_file_of) {
  // A new answer may go directly only when none is waiting; otherwise it would overtake older ones
  // and the guest would see answers out of order.
  if (connection.outbox.empty() && send_now(connection, bytes, length, fd)) return;
  if (connection.broken) return;
  // The bytes are copied because callers build their records on the stack.
  Unsent unsent;
  const auto* first = static_cast<const unsigned char*>(bytes);
  unsent.bytes.assign(first, first + length);
  unsent.memory_file_of = memory_file_of;
  // The caller may close its descriptor on return, so a duplicate is kept. A buffer's memory file
  // is remembered by id instead: waiting answers then use up no descriptor, and the file is looked
  // up when it is sent.
  if (fd >= 0 && memory_file_of == 0) unsent.descriptor.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  connection.outbox.push_back(std::move(unsent));
}

void Server::flush_outbox(Connection& connection) {
  // Cleared first, so that it ends up set only if a send below fails again without an event to
  // wait for.
  connection.retry_later = false;
  while (!connection.outbox.empty()) {
    Unsent& next = connection.outbox.front();
    int fd = next.descriptor.get();
    // An id of 0 means that no memory file goes along. The one caller that gives another id passes
    // a MapAnswer, which is what makes the write at that record's status offset below valid.
    if (next.memory_file_of != 0) {
      // The buffer may have gone meanwhile: the answer then says so.
      const HostBuffer* buffer = store_.find(next.memory_file_of);
      fd = buffer != nullptr ? buffer->memory_file.get() : -1;
      if (buffer == nullptr) {
        const int32_t gone = -ENOENT;
        std::memcpy(next.bytes.data() + offsetof(wire::MapAnswer, status), &gone, sizeof gone);
      }
    }
    // The entry stays at the front when it does not go, so the next flush starts with the same
    // answer.
    if (!send_now(connection, next.bytes.data(), next.bytes.size(), fd)) return;
    connection.outbox.pop_front();
  }
}

// Sends the outcome of a request, or nothing when the guest did not ask for an answer. `value`
// travels only in the general record; a refused hello, map, inspect or stats gets its own record,
// which carries the status without it.
void Server::answer_status(Connection& connection, const Received& message, int status,
                           uint64_t value) {
  if (!message.wants_answer()) return;
  // A refused request that has an answer record of its own gets that record,
  // so that a guest waiting for it reads the status rather than a frame it
  // must take for a broken link.
  if (status != 0) {
    switch (static_cast<Type>(message.header.type)) {
      case Type::kHello: {
        auto record = make_answer_record<wire::HelloAnswer>(message.header);
        record.status = status;
        record.version = wire::kVersion;
        return answer(connection, &record, sizeof record);
      }
      case Type::kMap:
      case Type::kInspect: {
        auto record = make_answer_record<wire::MapAnswer>(message.header);
        record.status = status;
        return answer(connection, &record, sizeof record);
      }
      case Type::kStats: {
        auto record = make_answer_record<wire::StatsAnswer>(message.header);
        record.status = status;
        return answer(connection, &record, sizeof record);
      }
      default:
        break;
    }
  }
  auto record = make_answer_record<wire::Answer>(message.header);
  record.status = status;
  record.request_type = message.header.type;
  record.value = value;
  answer(connection, &record, sizeof record);
}

// The checks run from the outside in: whole header, magic, cut-off, length, descriptors, greeting,
// then the body's size in each case. Store and presenter are reached only after all of them pass.
// Refusing a request leaves the connection open, so the guest may go on with another.
void Server::handle(ConnectionId id, Connection& connection, Received& message) {
  if (connection.turned_away != wire::Budget::kNone) return answer_refusal(connection, message);
  const int pid = static_cast<int>(connection.pid);
  const std::string kind = "guest pid " + std::to_string(pid);
  auto refuse = [&](int status, const char* what, const std::string& why) {
    log_refusal(kind, "guest pid %d: %s refused: %s", pid, what, why.c_str());
    answer_status(connection, message, status);
  };
  if (message.length < sizeof(wire::Header)) {
    log_refusal(kind, "guest pid %d: message of %zu bytes is shorter than a header", pid,
                message.length);
    message.header.flags = wire::kFlagAnswer;  // nothing to go by: always answered
    answer_status(connection, message, -EBADMSG);
    return;
  }
  // Filled in only now that enough bytes are known to have come. The flags that answer_status()
  // reads and the type that tracing reads both depend on this copy.
  std::memcpy(&message.header, message.bytes, sizeof message.header);
  const wire::Header& header = message.header;
  const char* what = type_name(header.type);
  if (header.magic != wire::kMagic) return refuse(-EBADMSG, what, "bad magic");
  // Tested before the length field, since a message cut to the buffer's size would fail that
  // comparison too, with a reason that misleads.
  if (message.oversized) return refuse(-EMSGSIZE, what, "message longer than the protocol allows");
  if (header.length != message.length)
    return refuse(-EMSGSIZE, what,
                  "length field says " + std::to_string(header.length) + " bytes, " +
                      std::to_string(message.length) + " arrived");
  if (message.carried_descriptors) return refuse(-EBADMSG, what, "guests may not send descriptors");
  const Type type = static_cast<Type>(header.type);
  // Hello is the one request allowed before the versions are known to agree, as the layout of the
  // others depends on the version.
  if (!connection.greeted && type != Type::kHello)
    return refuse(-EPROTO, what, "no hello with the protocol version yet");

  std::string why;
  const auto malformed = [&] {
    refuse(-EBADMSG, what, std::to_string(message.length) + " bytes is not the size of its body");
  };
  switch (type) {
    case Type::kHello: {
      wire::HelloRequest hello;
      if (!message.body(hello)) return malformed();
      auto record = make_answer_record<wire::HelloAnswer>(header);
      record.version = wire::kVersion;
      // A guest that speaks another version stays connected and may say hello again. The result
      // replaces the earlier one: a wrong version after a good hello closes the other requests to
      // it until it greets correctly.
      record.status = hello.version == wire::kVersion ? 0 : -EPROTO;
      if (record.status != 0)
        log_refusal(kind, "guest pid %d: hello refused: it speaks version %u, the host %u", pid,
                    hello.version, wire::kVersion);
      connection.greeted = record.status == 0;
      if (message.wants_answer()) answer(connection, &record, sizeof record);
      return;
    }
    case Type::kCreate: {
      wire::CreateRequest create;
      if (!message.body(create)) return malformed();
      uint64_t buffer_id = 0;
      wire::Budget budget = wire::Budget::kNone;
      const int status = store_.create(id, create.width, create.height, create.gl_format,
                                       create.gl_type, buffer_id, budget, why);
      // Kept apart from other failures because the answer's value then names the budget that ran
      // out; refuse() would send 0 there.
      if (status == wire::kBudgetRefusal) {
        // Once per burst of the budget, whoever hits it.
        log_refusal(wire::budget_option(budget), "guest pid %d: create refused: %s", pid,
                    why.c_str());
        return answer_status(connection, message, status, static_cast<uint64_t>(budget));
      }
      if (status != 0) return refuse(status, what, why);
      return answer_status(connection, message, 0, buffer_id);
    }
    case Type::kDestroy:
    case Type::kRegister:
    case Type::kUnregister: {
      wire::IdRequest request;
      if (!message.body(request)) return malformed();
      // All three take the same body and differ only in the store call. The connection's id goes
      // along, so the store knows who is asking.
      const int status = type == Type::kDestroy    ? store_.destroy(id, request.id, why)
                         : type == Type::kRegister ? store_.register_use(id, request.id, why)
                                                   : store_.unregister_use(id, request.id, why);
      if (status != 0) return refuse(status, what, why);
      return answer_status(connection, message, 0);
    }
    case Type::kMap:
    case Type::kInspect: {
      wire::IdRequest request;
      if (!message.body(request)) return malformed();
      if (type == Type::kInspect && !options_.inspect)
        return refuse(-EPERM, what, "inspection is off (start the host with --inspect)");
      int status = 0;
      // Map asks the store on behalf of this connection, while inspect finds a buffer by id alone,
      // whoever made it; that is why it needs the option checked above. find() sets neither status
      // nor reason, so a miss falls back to -ENOENT and the fixed text below.
      const HostBuffer* buffer = type == Type::kMap ? store_.accessible(id, request.id, status, why)
                                                    : store_.find(request.id);
      if (buffer == nullptr)
        return refuse(status != 0 ? status : -ENOENT, what, why.empty() ? "no such buffer" : why);
      // Without an answer there is nothing to hand over, and neither request changes anything in
      // the host.
      if (!message.wants_answer()) return;
      auto record = make_answer_record<wire::MapAnswer>(header);
      record.width = buffer->width;
      record.height = buffer->height;
      record.gl_format = buffer->gl_format;
      record.gl_type = buffer->gl_type;
      record.byte_count = buffer->bytes;
      UniqueFd read_only;
      int handed = buffer->memory_file.get();
      if (type == Type::kInspect && handed >= 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(handed);
        // Opening the file anew through /proc gives a descriptor with its own read-only access
        // mode. A plain duplicate would share the original's mode and let the inspecting guest
        // write.
        read_only.reset(open(self.c_str(), O_RDONLY | O_CLOEXEC));
        handed = read_only.get();
        if (handed < 0) record.status = -errno;
      }
      // A descriptor goes along only with status 0. Map also passes the buffer's id, so a delayed
      // answer looks the file up again; inspect passes 0, so answer() duplicates read_only, which
      // closes at the end of this block.
      answer(connection, &record, sizeof record, record.status == 0 ? handed : -1,
             type == Type::kMap && record.status == 0 && handed >= 0 ? request.id : 0);
      return;
    }
    case Type::kUpdate: {
      wire::UpdateRequest update;
      if (!message.body(update)) return malformed();
      const int status = store_.update(id, update.id, update.left, update.top, update.width,
                                       update.height, update.gl_format, update.gl_type,
                                       update.byte_count, why);
      if (status != 0) return refuse(status, what, why);
      return answer_status(connection, message, 0);
    }
    case Type::kPost:
      if (message.length != sizeof(wire::Header)) return malformed();
      // Runs before the answer is made, so a guest that waits for the answer knows that its post
      // has been handed to the presenter.
      presenter_.post(store_);
      return answer_status(connection, message, 0);
    case Type::kGlTransport:
      if (message.length != sizeof(wire::Header)) return malformed();
      return answer_status(connection, message, 0, static_cast<uint64_t>(options_.gl_transport));
    case Type::kStats: {
      if (message.length != sizeof(wire::Header)) return malformed();
      if (!options_.inspect) return refuse(-EPERM, what, "inspection is off (start the host with --inspect)");
      if (!message.wants_answer()) return;
      auto record = make_answer_record<wire::StatsAnswer>(header);
      record.frames = presenter_.frames();
      record.posts = presenter_.posts();
      record.uploads = store_.counters().uploads;
      record.upload_bytes = store_.counters().upload_bytes;
      record.live_buffers = store_.live_buffers();
      record.buffer_bytes = store_.buffer_bytes();
      // Counts all open connections, including the one asking and guests being turned away.
      record.connections = connections_.size();
      record.presented_id = presenter_.presented_id();
      answer(connection, &record, sizeof record);
      return;
    }
    // Answers go from host to guest, so one arriving here is refused like a type the switch does
    // not know: both end at the -EINVAL below.
    case Type::kAnswer:
      break;
  }
  refuse(-EINVAL, what, "type " + std::to_string(header.type) + " is not a request");
}

// Called after handle(), so the span covers the handling and any attempt to answer. The byte count
// is what the update asked for and is recorded even if the store refused it.
void Server::trace_message(Tracer& tracer, const Connection& connection, const Received& message,
                           int64_t start_us) {
  uint64_t bytes = 0;
  wire::UpdateRequest update;
  // The length is tested first because a message shorter than a header leaves the header's type
  // unset; such a message is traced as "runt".
  if (message.length >= sizeof(wire::Header) && message.header.type == uint32_t(Type::kUpdate) &&
      message.body(update))
    bytes = update.byte_count;
  const char* name = message.length >= sizeof(wire::Header) ? type_name(message.header.type) : "runt";
  tracer.guest_span(connection.pid, name, start_us, Tracer::now_us() - start_us, bytes);
}

// Undoes what the connection holds and then erases it, so references to it are dead once this
// returns. An id that is already gone is ignored.
void Server::end_connection(ConnectionId id, const char* why) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  const size_t released = store_.drop_connection(id);
  if (released != 0)
    log_line("guest pid %d %s; %zu of its buffers released", static_cast<int>(it->second.pid), why,
             released);
  if (it->second.counted) ledger_.release(it->second.uid);
  if (it->second.holds_reserve) {
    // The socket has to be closed first: at the descriptor limit its slot is the one that the
    // reserve is opened into again.
    it->second.socket.reset();
    reserve_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  // A guest that could send descriptors may have left some unread in its
  // socket's queue; closing it closes them.
  if (!passrights_refused_) closer_.discard(std::move(it->second.socket));
  connections_.erase(it);
  presenter_.outputs().set_guests(static_cast<uint32_t>(connections_.size()));
  // Only sets a flag, as this may run deep inside accepting or serving; run() acts on it at the
  // top of its next round. A guest that was turned away counts here too when it is the last to
  // leave.
  if (connections_.empty() && options_.exit_when_idle) idle_stop_ = true;
}

}  // namespace zel::host
