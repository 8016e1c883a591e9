// The host's start and stop, its main loop (signals, the listener, guests
// turned away), the status line and the metrics' sample, and a connection's
// start and end.
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "log.h"
#include "socket_path.h"
#include "zel_protocol.h"

namespace zel::host {

namespace {

using wire::Type;

// How soon a send that no socket event will announce is tried again.
constexpr int kRetryMs = 10;

// Stopping waits this long for the outputs (the recording's trailer, the
// timeline's end); an output stuck on something the host cannot interrupt
// must not keep it from stopping, so after that it exits without them.
constexpr auto kStopDeadline = std::chrono::milliseconds(900);

// A stop takes no longer than this unless an output finishes a file (the
// recording's last frames and trailer), which is then said.
constexpr auto kQuickStop = std::chrono::milliseconds(100);

class StopDeadline {
 public:
  explicit StopDeadline(Listener& listener) : listener_(listener), watch_([this] { watch(); }) {}
  ~StopDeadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    watch_.join();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, kStopDeadline, [this] { return done_; })) return;
    log_line("stopping: the outputs did not finish within %lld ms; exiting without them",
             static_cast<long long>(kStopDeadline.count()));
    listener_.remove_own_socket();
    flush_log();
    _exit(1);
  }

  Listener& listener_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread watch_;  // last: it uses the members above
};

}  // namespace

Server::Server(const Options& options)
    : options_(options), budgets_(options.budgets),
      outputs_(options.outputs, options.display_width, options.display_height) {
  store_.set_release_observer([this](const HostBuffer& buffer) { outputs_.buffer_released(buffer); });
}

Server::~Server() {
  serving_.stop();
  stop_sweeps();
  listener_.remove_own_socket();
}

bool Server::start() {
  // The host holds every guest's pixels: no other process of this user may
  // read them through /proc/<pid>/fd, /proc/<pid>/mem or a debugger.
  if (prctl(PR_SET_DUMPABLE, 0) != 0) {
    log_line("cannot make the host private (prctl PR_SET_DUMPABLE): %s", std::strerror(errno));
    return false;
  }
  if (!listener_.prepare(options_.socket_path, options_.replace)) return false;
  const std::string& path = listener_.path();
  // Beside the socket, where the host that comes after this one looks.
  const std::string key_path = parent_of(path) + "/" + wire::kHoldKeyFile;
  std::string key_why;
  if (!tags_.open(key_path, key_why)) {
    log_line("cannot start: the key of the guests' buffer tags: %s", key_why.c_str());
    return false;
  }

  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, kHandoverSignal})
    sigaddset(&set, signal_number);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) {
    log_line("signalfd: %s", std::strerror(errno));
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  // The ports of the host replaced, which would stop this one's outputs
  // and metrics from binding them.
  const OutputOptions& outputs = options_.outputs;
  if (listener_.replaced() > 0 && (!outputs.vnc_address.empty() || !outputs.web_address.empty() ||
                                   !options_.metrics_address.empty()))
    outputs_.adopt_doors(std::move(listener_.take_over_ports().doors));
  // After the signals are blocked: the outputs' threads inherit the mask.
  // Before the socket exists: a guest never reaches a host that then fails.
  std::string why;
  if (!outputs_.start(why)) {
    log_line("cannot start: %s", why.c_str());
    return false;
  }
  const std::string descriptors = fit_to_descriptor_limit(budgets_);
  reserve_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // A guest has nothing to hand the host. Where the kernel cannot refuse
  // descriptors, whatever arrives is closed off the serving thread.
  if (!listener_.open(!options_.without_passrights)) return false;
  passrights_refused_ = listener_.descriptors_refused();

  if (Tracer* tracer = outputs_.tracer()) tracer->name_this_thread("listening");
  if (!options_.metrics_address.empty() && !start_metrics(why)) {
    log_line("cannot start: %s", why.c_str());
    return false;
  }
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // A host serves one user's guests: a thread for each that user may connect.
  const unsigned threads = options_.serving_threads != 0
                               ? options_.serving_threads
                               : std::min(ServingThreads::default_count(budgets_.connections_per_user),
                                          kMaxServingThreads);
  thread_states_.resize(threads);
  ServingThreads::Callbacks callbacks;
  callbacks.started = [this](int) {
    if (Tracer* tracer = outputs_.tracer()) tracer->name_this_thread("serving");
  };
  callbacks.ready = [this](int thread, void* item, short events) {
    serve_events(thread, *static_cast<Connection*>(item), events);
  };
  callbacks.alone = [this](int thread, void* item) {
    return serve_alone(thread, *static_cast<Connection*>(item));
  };
  callbacks.timeout = [this](int thread) { return wait_time(thread); };
  callbacks.after_wait = [this](int thread) {
    // Answers that wait for no socket event are tried again now and then.
    const std::set<Connection*> retrying = thread_states_[thread].retrying;
    for (Connection* connection : retrying) {
      flush_outbox(*connection);
      settle(thread, *connection);
    }
    // Work under way takes its next turn (a staged copy's next rows, a
    // parked list whose refresh came or that was replaced), and with it the
    // messages that waited for it.
    const std::set<Connection*> unfinished = thread_states_[thread].unfinished;
    for (Connection* connection : unfinished) {
      serve(*connection);
      settle(thread, *connection);
    }
  };
  if (!wake_ || !serving_.start(threads, std::move(callbacks))) {
    log_line("cannot start the serving threads: %s", std::strerror(errno));
    return false;
  }
  sweeper_ = std::thread([this] { run_sweeps(); });
  log_line("budgets: connections %u (%u per user), buffers %u (%u per connection, %u per user), "
           "buffer memory %llu bytes (%llu per connection, %llu per user), %s, layers per list %u; "
           "descriptors from guests %s",
           budgets_.connections, budgets_.connections_per_user, budgets_.buffers,
           budgets_.buffers_per_connection, budgets_.buffers_per_user,
           static_cast<unsigned long long>(budgets_.bytes),
           static_cast<unsigned long long>(budgets_.bytes_per_connection),
           static_cast<unsigned long long>(budgets_.bytes_per_user), descriptors.c_str(),
           budgets_.layers, passrights_refused_ ? "refused by the kernel" : "closed off the serving thread");
  const std::string display = options_.display_width == 0
                                  ? std::string("the display follows the first guest's screen")
                                  : "display " + std::to_string(options_.display_width) + "x" +
                                        std::to_string(options_.display_height);
  log_line("listening on %s%s (%s, buffer memory cap %llu bytes, %u serving threads%s)",
           path.c_str(), listener_.activated() ? ", a socket the service manager handed over" : "", display.c_str(),
           static_cast<unsigned long long>(budgets_.bytes), threads,
           options_.inspect ? ", inspection on" : "");
  if (const pid_t replaced = listener_.replaced(); replaced > 0) {
    log_line("replacing the host pid %d: asking it to stop", static_cast<int>(replaced));
    kill(replaced, SIGTERM);
  }
  listener_.end_turn();
  return true;
}

std::chrono::microseconds Server::wait_time(int thread) const {
  using std::chrono::microseconds;
  const ThreadState& state = thread_states_[thread];
  microseconds wait = state.retrying.empty() ? microseconds(-1) : std::chrono::milliseconds(kRetryMs);
  const auto now = std::chrono::steady_clock::now();
  for (const Connection* connection : state.unfinished) {
    microseconds until{0};  // a staged copy, or messages held back: at once
    // Rounded up: a wait that ended before the refresh would only come back.
    if (connection->parked != nullptr)
      until = std::max(microseconds(0), std::chrono::ceil<microseconds>(connection->parked->due - now));
    wait = wait.count() < 0 ? until : std::min(wait, until);
  }
  return wait;
}

// The main loop: signals, the listener, and the guests turned away (each
// told why at its first message, then ended); every other guest is served
// on its serving thread.
int Server::run() {
  std::vector<pollfd> polled;
  // Progress: the status line now and then, as asked or while an output is on.
  const uint32_t status_every = options_.status_every_seconds != 0 ? options_.status_every_seconds
                                : outputs_.has_outputs() ? 5 : 0;
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_status = Clock::now() + std::chrono::seconds(status_every);
  for (;;) {
    if (status_every != 0 && Clock::now() >= next_status) {
      print_status();
      next_status += std::chrono::seconds(status_every);
    }
    if (idle_stop_.load()) {
      log_line("stopping: the last guest has left");
      break;
    }
    polled.assign({{signals_.get(), POLLIN, 0},
                   {listener_.fd(), POLLIN, 0},
                   {wake_.get(), POLLIN, 0},
                   {handed_to_.get(), POLLIN, 0}});
    const size_t first = polled.size();
    int timeout_ms = -1;
    {
      std::lock_guard lock(connections_mutex_);
      for (auto& [id, connection] : connections_) {
        if (connection->thread >= 0) continue;
        short events = POLLIN;
        if (!connection->outbox.empty()) {
          if (connection->retry_later) timeout_ms = kRetryMs;
          else events |= POLLOUT;
        }
        polled.push_back({connection->socket.get(), events, 0});
      }
    }
    if (status_every != 0) {
      const auto until_status = std::chrono::ceil<std::chrono::milliseconds>(next_status - Clock::now()).count();
      const int status_ms = static_cast<int>(std::max<int64_t>(0, until_status));
      timeout_ms = timeout_ms < 0 ? status_ms : std::min(timeout_ms, status_ms);
    }
    if (poll(polled.data(), polled.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      log_line("poll: %s", std::strerror(errno));
      return 1;
    }
    if ((polled[0].revents & POLLIN) != 0 && !handle_signal()) break;
    if ((polled[1].revents & POLLIN) != 0) accept_guests();
    if (polled[3].revents != 0) take_ports_back();
    if ((polled[2].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = read(wake_.get(), &count, sizeof count);
    }
    serve_main_connections(polled, first);
  }
  const Clock::time_point stop_began = Clock::now();
  FramePipeline::Finished finished;
  {
    const StopDeadline deadline(listener_);
    metrics_.stop();
    serving_.stop();
    stop_sweeps();
    // Guests go at once to whichever host comes next, not once the outputs
    // have finished; one that calls again meanwhile finds no host here
    // rather than waiting in a queue nobody takes.
    listener_.stop_listening();
    {
      std::lock_guard lock(connections_mutex_);
      for (const auto& [id, connection] : connections_) shutdown(connection->socket.get(), SHUT_RDWR);
    }
    finished = outputs_.finish();
  }
  const auto took = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - stop_began);
  if (took >= kQuickStop)
    log_line("stopping took %lld ms: the %s was finishing its file",
             static_cast<long long>(took.count()), finished.last != nullptr ? finished.last : "outputs");
  print_status();
  return 0;
}

void Server::serve_main_connections(const std::vector<pollfd>& polled, size_t first) {
  for (size_t i = first; i < polled.size(); ++i) {
    Connection* connection = nullptr;
    {
      std::lock_guard lock(connections_mutex_);
      for (auto& [id, each] : connections_)
        if (each->thread < 0 && each->socket.get() == polled[i].fd) connection = each.get();
    }
    if (connection == nullptr) continue;
    take_events(*connection, polled[i].revents);
    if (connection->broken) end_connection(*connection, "turned away");
  }
}

bool Server::handle_signal() {
  signalfd_siginfo info{};
  bool keep_running = true;
  while (read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGUSR1) {
      outputs_.request_snapshot();
      print_status();
    } else if (info.ssi_signo == static_cast<uint32_t>(kHandoverSignal)) {
      // Only a process of this host's own user can have sent it.
      if (info.ssi_uid == geteuid() && info.ssi_pid != 0) hand_over_ports(static_cast<pid_t>(info.ssi_pid));
    } else if (info.ssi_signo == SIGUSR2) {
      if (options_.outputs.window) outputs_.reopen();
      else log_line("SIGUSR2 opens the window again, and this host has none (--window)");
    } else {
      // One the host sent itself comes after a line saying why (the window closed).
      if (info.ssi_pid != static_cast<uint32_t>(getpid())) log_line("stopping on signal %u", info.ssi_signo);
      keep_running = false;
    }
  }
  return keep_running;
}

void Server::hand_over_ports(pid_t newcomer) {
  if (handed_to_) return;  // one newcomer at a time takes them
  handed_to_ = listener_.hand_over(newcomer, [&] {
    PortHandover handed;
    handed.doors = outputs_.hand_over_doors();
    handed.metrics_released = !options_.metrics_address.empty();
    metrics_.stop();
    return handed;
  });
  handed_to_pid_ = newcomer;
}

bool Server::start_metrics(std::string& why) {
  return metrics_.start(options_.metrics_address, options_.metrics_port, options_.metrics_password_file,
                        [this] { return metrics_sample(); }, why);
}

// The newcomer ended without stopping this host (it failed to start, or
// was killed): the ports are this host's again.
void Server::take_ports_back() {
  handed_to_.reset();
  outputs_.take_doors_back();
  std::string why;
  if (!options_.metrics_address.empty() && !start_metrics(why)) {
    log_line("the host pid %d that took the ports over is gone; the metrics stay off: %s",
             static_cast<int>(handed_to_pid_), why.c_str());
    return;
  }
  log_line("the host pid %d that took the ports over is gone; they are served here again",
           static_cast<int>(handed_to_pid_));
}

void Server::print_status() {
  const StoreCounters counters = store_.counters();
  log_line("status: frames %llu (posts %llu), uploads %llu (%llu bytes), buffers %zu (%llu bytes), "
           "connections %zu%s",
           static_cast<unsigned long long>(presenter_.frames()),
           static_cast<unsigned long long>(presenter_.posts()),
           static_cast<unsigned long long>(counters.uploads),
           static_cast<unsigned long long>(counters.upload_bytes), store_.live_buffers(),
           static_cast<unsigned long long>(store_.buffer_bytes()), connection_count(),
           outputs_.has_outputs()
               ? (", frames dropped by outputs " + std::to_string(outputs_.dropped())).c_str()
               : "");
}

void Server::count_refusal(wire::Budget budget) {
  const size_t index = static_cast<size_t>(budget);
  if (index < kBudgetCount) budget_refusals_[index].fetch_add(1, std::memory_order_relaxed);
}

MetricsSample Server::metrics_sample() {
  MetricsSample sample;
  const StoreCounters counters = store_.counters();
  sample.frames = presenter_.frames();
  sample.posts = presenter_.posts();
  sample.uploads = counters.uploads;
  sample.upload_bytes = counters.upload_bytes;
  sample.staged_uploads = counters.staged_uploads;
  sample.live_buffers = store_.live_buffers();
  sample.buffer_bytes = store_.buffer_bytes();
  sample.charged_bytes = store_.charged_bytes();
  for (size_t b = 0; b < kBudgetCount; ++b)
    sample.refusals[b] = budget_refusals_[b].load(std::memory_order_relaxed);
  sample.dropped_frames = outputs_.dropped();
  sample.comebacks = comebacks_.load(std::memory_order_relaxed);
  std::lock_guard lock(connections_mutex_);
  sample.connections = connections_.size();
  for (const auto& [id, connection] : connections_)
    sample.guests.push_back({static_cast<int>(connection->pid), connection->command,
                             connection->frames.load(std::memory_order_relaxed),
                             connection->upload_bytes.load(std::memory_order_relaxed)});
  return sample;
}

void Server::log_refusal(const std::string& kind, const char* format, ...) {
  uint64_t held_back = 0;
  {
    std::lock_guard lock(refusals_mutex_);
    if (!refusals_.admit(kind, held_back)) return;
  }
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

Server::Connection& Server::add_connection(UniqueFd socket, pid_t pid, uid_t uid) {
  auto made = std::make_unique<Connection>();
  Connection& connection = *made;
  connection.socket = std::move(socket);
  connection.pid = pid;
  connection.uid = uid;
  if (!options_.metrics_address.empty()) connection.command = command_of(pid);
  size_t count = 0;
  {
    std::lock_guard lock(connections_mutex_);
    connection.id = next_connection_++;
    store_.open_account(connection.id, uid);
    connections_.emplace(connection.id, std::move(made));
    count = connections_.size();
  }
  outputs_.set_guests(static_cast<uint32_t>(count));
  if (Tracer* tracer = outputs_.tracer()) tracer->name_guest(pid);
  return connection;
}

Server::Connection* Server::find_connection(ConnectionId id) {
  std::lock_guard lock(connections_mutex_);
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

size_t Server::connection_count() const {
  std::lock_guard lock(connections_mutex_);
  return connections_.size();
}

ConnectionId Server::adopt_connection(UniqueFd socket, pid_t pid, uid_t uid) {
  return add_connection(std::move(socket), pid, uid).id;
}

void Server::handle_message(ConnectionId id, const void* bytes, size_t length,
                            bool carried_descriptors) {
  Connection* connection = find_connection(id);
  if (connection == nullptr) return;
  Received message;
  message.length = std::min(length, sizeof message.bytes);
  std::memcpy(message.bytes, bytes, message.length);
  message.oversized = length > sizeof message.bytes;
  message.carried_descriptors = carried_descriptors;
  if (message.length == 0 && !carried_descriptors) connection->broken = true;  // an end, as in serve()
  else handle(*connection, message);
  // Driven without serving threads, a parked list has no thread to come
  // back to it: it waits here for its refresh.
  while (connection->parked != nullptr) {
    std::this_thread::sleep_until(connection->parked->due);
    take_up_list(*connection);
  }
  if (connection->broken) end_connection(*connection, "ended");
}

void Server::close_connection(ConnectionId id) {
  if (Connection* connection = find_connection(id)) end_connection(*connection, "ended");
}

void Server::end_connection(Connection& connection, const char* why) {
  if (connection.thread >= 0) serving_.remove(connection.thread, connection.socket.get());
  ring_closed(connection);
  withdraw_list(connection);
  const ConnectionId id = connection.id;
  log_comeback(connection);
  const size_t released = store_.drop_connection(id);
  stages_.drop_connection(id);
  if (released != 0)
    log_line("guest pid %d %s; %zu of its buffers released", static_cast<int>(connection.pid), why,
             released);
  if (connection.holds_reserve) {
    connection.socket.reset();
    reserve_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  // A guest that could send descriptors may have left some unread in its
  // socket's queue; closing it closes them.
  if (!passrights_refused_) closer_.discard(std::move(connection.socket));
  size_t left = 0;
  {
    std::lock_guard lock(connections_mutex_);
    if (connection.counted) ledger_.release(connection.uid);
    connections_.erase(id);  // `connection` is gone from here on
    left = connections_.size();
  }
  outputs_.set_guests(static_cast<uint32_t>(left));
  if (left == 0 && options_.exit_when_idle) {
    idle_stop_ = true;
    const uint64_t one = 1;
    if (wake_) [[maybe_unused]] const ssize_t written = write(wake_.get(), &one, sizeof one);
  }
}

}  // namespace zel::host
