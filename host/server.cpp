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

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);  // length checked by the options
  return address;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The socket's directory: created 0700 when missing. The default directory
// lives in /tmp, so it must also be ours and closed to everyone else.
bool prepare_directory(const std::string& socket_path, bool must_be_private) {
  const std::string dir = parent_of(socket_path);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    log_line("cannot create %s: %s", dir.c_str(), std::strerror(errno));
    return false;
  }
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    log_line("%s is not a directory", dir.c_str());
    return false;
  }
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
  if (lstat(path.c_str(), &info) != 0) return true;
  if (!S_ISSOCK(info.st_mode)) {
    log_line("%s exists and is not a socket", path.c_str());
    return false;
  }
  UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  const sockaddr_un address = socket_address(path);
  if (probe && connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    log_line("another host is listening on %s", path.c_str());
    return false;
  }
  unlink(path.c_str());
  return true;
}

template <typename Record>
Record make_answer_record(const wire::Header& request) {
  Record record{};
  record.header = wire::make_header(Type::kAnswer, sizeof(Record), request.sequence, 0);
  return record;
}

}  // namespace

struct Server::Received {
  alignas(8) unsigned char bytes[wire::kMaxMessageBytes];
  size_t length = 0;
  bool oversized = false;
  bool carried_descriptors = false;
  wire::Header header{};

  template <typename Record>
  bool body(Record& record) const {
    if (length != sizeof(Record)) return false;
    std::memcpy(&record, bytes, sizeof(Record));
    return true;
  }
  bool wants_answer() const { return (header.flags & wire::kFlagAnswer) != 0; }
};

Server::Server(const Options& options)
    : options_(options), store_(options.max_buffer_bytes), presenter_(options) {
  store_.set_release_observer([this](const HostBuffer& buffer) { presenter_.buffer_released(buffer); });
}

Server::~Server() {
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
  const bool is_default = path == wire::default_socket_path();
  if (!prepare_directory(path, is_default) || !clear_stale_socket(path)) return false;

  listener_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const sockaddr_un address = socket_address(path);
  if (!listener_ ||
      bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    log_line("cannot bind %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  bound_ = true;
  if (listen(listener_.get(), 64) != 0) {
    log_line("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }

  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&set, signal_number);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) {
    log_line("signalfd: %s", std::strerror(errno));
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  // After the signals are blocked: the outputs' threads inherit the mask.
  std::string why;
  if (!presenter_.start(why)) {
    log_line("cannot start: %s", why.c_str());
    return false;
  }
  if (Tracer* tracer = presenter_.outputs().tracer()) tracer->name_this_thread("serving");
  log_line("listening on %s (display %dx%d, buffer memory cap %llu bytes%s)", path.c_str(),
           options_.display_width, options_.display_height,
           static_cast<unsigned long long>(options_.max_buffer_bytes),
           options_.inspect ? ", inspection on" : "");
  return true;
}

int Server::run() {
  std::vector<pollfd> polled;
  std::vector<ConnectionId> ids;
  for (;;) {
    if (idle_stop_) {
      log_line("stopping: the last guest has left");
      break;
    }
    polled.assign({{signals_.get(), POLLIN, 0},
                   {listener_.get(), static_cast<short>(accepting_paused_ ? 0 : POLLIN), 0}});
    ids.clear();
    for (auto& [id, connection] : connections_) {
      polled.push_back({connection.socket.get(), POLLIN, 0});
      ids.push_back(id);
    }
    if (poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      log_line("poll: %s", std::strerror(errno));
      return 1;
    }
    if ((polled[0].revents & POLLIN) != 0 && !handle_signal()) break;
    if ((polled[1].revents & POLLIN) != 0) accept_guests();
    for (size_t i = 0; i < ids.size(); ++i) {
      const short events = polled[i + 2].revents;
      if (events == 0) continue;
      auto it = connections_.find(ids[i]);
      if (it == connections_.end()) continue;
      if ((events & POLLIN) != 0) serve(it->first, it->second);
      else it->second.broken = true;  // hung up with nothing left to read
    }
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
  for (;;) {
    UniqueFd guest(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!guest) {
      if (errno == EMFILE || errno == ENFILE) {
        log_line("accept: %s; new guests wait until a connection ends", std::strerror(errno));
        accepting_paused_ = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        log_line("accept: %s", std::strerror(errno));
      }
      return;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(guest.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
      log_line("refusing a guest: its credentials cannot be read: %s", std::strerror(errno));
      continue;
    }
    if (peer.uid != geteuid() && !options_.allow_other_users) {
      log_line("refusing guest pid %d: it runs as uid %u, the host as uid %u "
               "(start the host with --allow-other-users to accept it)",
               static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid),
               static_cast<unsigned>(geteuid()));
      continue;
    }
    adopt_connection(std::move(guest), peer.pid);
  }
}

ConnectionId Server::adopt_connection(UniqueFd socket, pid_t pid) {
  const ConnectionId id = next_connection_++;
  Connection& connection = connections_[id];
  connection.socket = std::move(socket);
  connection.pid = pid;
  presenter_.outputs().set_guests(static_cast<uint32_t>(connections_.size()));
  if (Tracer* tracer = presenter_.outputs().tracer()) tracer->name_guest(pid);
  return id;
}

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

void Server::serve(ConnectionId id, Connection& connection) {
  for (int turn = 0; turn < kMessagesPerTurn && !connection.broken; ++turn) {
    Received message;
    // A guest has nothing to hand the host: what it sends is closed unread.
    const Result<wire::Delivery> got = wire::receive_message(
        connection.socket.get(), message.bytes, sizeof message.bytes, MSG_DONTWAIT);
    if (!got.ok()) {
      const int error = -got.status();
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
      connection.broken = true;
      return;
    }
    message.carried_descriptors = !got->descriptors.empty();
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

void Server::answer(Connection& connection, const void* bytes, size_t length, int fd) {
  // A guest that does not read its answers is not waited for.
  if (wire::send_message(connection.socket.get(), bytes, length, fd, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    log_line("guest pid %d: answer not delivered (%s); closing its connection",
             static_cast<int>(connection.pid), std::strerror(errno));
    connection.broken = true;
  }
}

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

void Server::handle(ConnectionId id, Connection& connection, Received& message) {
  const int pid = static_cast<int>(connection.pid);
  auto refuse = [&](int status, const char* what, const std::string& why) {
    log_line("guest pid %d: %s refused: %s", pid, what, why.c_str());
    answer_status(connection, message, status);
  };
  if (message.length < sizeof(wire::Header)) {
    log_line("guest pid %d: message of %zu bytes is shorter than a header", pid, message.length);
    message.header.flags = wire::kFlagAnswer;  // nothing to go by: always answered
    answer_status(connection, message, -EBADMSG);
    return;
  }
  std::memcpy(&message.header, message.bytes, sizeof message.header);
  const wire::Header& header = message.header;
  const char* what = type_name(header.type);
  if (header.magic != wire::kMagic) return refuse(-EBADMSG, what, "bad magic");
  if (message.oversized) return refuse(-EMSGSIZE, what, "message longer than the protocol allows");
  if (header.length != message.length)
    return refuse(-EMSGSIZE, what,
                  "length field says " + std::to_string(header.length) + " bytes, " +
                      std::to_string(message.length) + " arrived");
  if (message.carried_descriptors) return refuse(-EBADMSG, what, "guests may not send descriptors");
  const Type type = static_cast<Type>(header.type);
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
      record.status = hello.version == wire::kVersion ? 0 : -EPROTO;
      if (record.status != 0)
        log_line("guest pid %d: hello refused: it speaks version %u, the host %u", pid,
                 hello.version, wire::kVersion);
      connection.greeted = record.status == 0;
      if (message.wants_answer()) answer(connection, &record, sizeof record);
      return;
    }
    case Type::kCreate: {
      wire::CreateRequest create;
      if (!message.body(create)) return malformed();
      uint64_t buffer_id = 0;
      const int status = store_.create(id, create.width, create.height, create.gl_format,
                                       create.gl_type, buffer_id, why);
      if (status != 0) return refuse(status, what, why);
      return answer_status(connection, message, 0, buffer_id);
    }
    case Type::kDestroy:
    case Type::kRegister:
    case Type::kUnregister: {
      wire::IdRequest request;
      if (!message.body(request)) return malformed();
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
      const HostBuffer* buffer = type == Type::kMap ? store_.accessible(id, request.id, status, why)
                                                    : store_.find(request.id);
      if (buffer == nullptr)
        return refuse(status != 0 ? status : -ENOENT, what, why.empty() ? "no such buffer" : why);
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
        read_only.reset(open(self.c_str(), O_RDONLY | O_CLOEXEC));
        handed = read_only.get();
        if (handed < 0) record.status = -errno;
      }
      answer(connection, &record, sizeof record, record.status == 0 ? handed : -1);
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
      record.connections = connections_.size();
      record.presented_id = presenter_.presented_id();
      answer(connection, &record, sizeof record);
      return;
    }
    case Type::kAnswer:
      break;
  }
  refuse(-EINVAL, what, "type " + std::to_string(header.type) + " is not a request");
}

void Server::trace_message(Tracer& tracer, const Connection& connection, const Received& message,
                           int64_t start_us) {
  uint64_t bytes = 0;
  wire::UpdateRequest update;
  if (message.length >= sizeof(wire::Header) && message.header.type == uint32_t(Type::kUpdate) &&
      message.body(update))
    bytes = update.byte_count;
  const char* name = message.length >= sizeof(wire::Header) ? type_name(message.header.type) : "runt";
  tracer.guest_span(connection.pid, name, start_us, Tracer::now_us() - start_us, bytes);
}

void Server::end_connection(ConnectionId id, const char* why) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  const size_t released = store_.drop_connection(id);
  if (released != 0)
    log_line("guest pid %d %s; %zu of its buffers released", static_cast<int>(it->second.pid), why,
             released);
  connections_.erase(it);
  accepting_paused_ = false;
  presenter_.outputs().set_guests(static_cast<uint32_t>(connections_.size()));
  if (connections_.empty() && options_.exit_when_idle) idle_stop_ = true;
}

}  // namespace zel::host
