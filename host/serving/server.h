// The host's serving: the listening socket and the signals on the main
// thread, and every guest connection on one of the serving threads, which
// serve connections side by side. A connection stays with its thread, so its
// messages are handled in the order they came. Each message is checked
// against the protocol and the buffer store before it has any effect; a bad
// one gets an error answer and a log line, and its connection goes on.
//
// server.cpp: start, the main loop, a connection's start and end.
// listener.cpp: the listening socket. admission.cpp: accepting guests and turning them away. connection.cpp:
// reading a connection's messages and sending its answers. dispatch.cpp:
// one handler per request.
#ifndef ZEL_HOST_SERVER_H
#define ZEL_HOST_SERVER_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "budgets.h"
#include "buffer_store.h"
#include "descriptor_closer.h"
#include "hold_tags.h"
#include "listener.h"
#include "metrics_output.h"
#include "log.h"
#include "message_io.h"
#include "options.h"
#include "outputs/frame_pipeline.h"
#include "list_composition.h"
#include "presenter.h"
#include "serving_threads.h"
#include "stage_store.h"
#include "unique_fd.h"
#include "unpack.h"
#include "zel_protocol.h"

namespace zel::host {

// Staging memory one connection may hold: enough for a guest library's few
// stages of a frame's rectangles.
inline constexpr uint32_t kMaxStagesPerConnection = 8;
inline constexpr uint64_t kMaxStageBytesPerConnection = uint64_t{128} << 20;

class Server {
 public:
  explicit Server(const Options& options);
  ~Server();

  // Binds the socket, sets up the signals and starts the serving threads;
  // false (after a log line) when the host cannot start.
  bool start();
  // Serves until SIGINT or SIGTERM; returns the exit status.
  int run();

  // The pieces run() serves a guest with, for driving the host without a
  // listener or serving threads, on the caller's thread (the host fuzzer). A
  // connection speaks over `socket`, where its answers go; `handle_message`
  // takes one message as recvmsg delivered it (`length` beyond
  // wire::kMaxMessageBytes arrives cut to that size and marked oversized)
  // and ends the connection when it has to.
  ConnectionId adopt_connection(UniqueFd socket, pid_t pid, uid_t uid);
  void handle_message(ConnectionId id, const void* bytes, size_t length, bool carried_descriptors);
  void close_connection(ConnectionId id);
  const BufferStore& store() const { return store_; }

 private:
  // An answer kept for later: its bytes and, for a map answer, the buffer
  // whose memory file goes with it (looked up again when it is sent).
  struct Unsent {
    std::vector<unsigned char> bytes;
    uint64_t memory_file_of = 0;
    UniqueFd descriptor;  // any other descriptor that goes with it
  };
  // One message as it was read.
  struct Received {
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
  struct StagedCopy;
  struct ParkedList;
  struct Connection;
  // A connection's update ring. Its own thread takes the records before
  // each of the connection's messages; the ring's sweeps (a thread of their
  // own) take what comes while that thread sleeps, keep the lease of a busy
  // ring and end that of an idle one; a request of another connection that
  // reads what updates change takes them too. So taking and the lease are
  // under `mutex`, and the ring outlives its connection while a sweep or
  // another request holds it.
  struct UpdateRing {
    SharedMapping memory;
    std::mutex mutex;
    Connection* owner = nullptr;  // under `mutex`: null once the connection ended
    // The host's own count of the records taken (the guest's copy of it is
    // never read): written under `mutex`, read without it to pass by a ring
    // with nothing new.
    std::atomic<uint32_t> taken{0};
    // Under `mutex`. How far the lease lets the guest publish without
    // ringing: set when the connection's thread looks, so that a sweep or
    // another connection's request takes at most a lease's worth of a
    // guest's records between two of its messages.
    uint32_t lease_through = 0;
    bool leased = false;  // among leased_rings_, its lease renewed by the sweeps
    int empty_sweeps = 0;
    // Under `mutex`. When the connection's thread last woke for it, and how
    // many wakes in a row came close after the one before: only a guest
    // whose messages (its doorbells among them) keep coming that close gets
    // a lease, as the sweeps cost more than the doorbells of a guest that
    // draws a few rectangles a frame at 60 Hz.
    uint32_t last_wake_ms = 0;
    int close_wakes = 0;
    bool lying = false;  // its tail claimed more than it holds
    // Its connection has work under way (a staged copy, a parked list):
    // its records wait for it, as its messages do, for whoever would take them.
    bool held = false;
    // Since the last sweep: records taken and accepted, and whether one was
    // refused (noise earns no lease).
    uint32_t accepted = 0;
    bool refused = false;
    wire::RingControl& control() { return *reinterpret_cast<wire::RingControl*>(memory.data()); }
  };
  // A guest connection. Only the thread that serves it (its serving thread,
  // or the main thread for one turned away) touches it.
  struct Connection {
    ConnectionId id = 0;
    UniqueFd socket;
    pid_t pid = 0;
    uid_t uid = 0;
    int thread = -1;       // its serving thread; -1: the main thread's
    bool counted = false;  // against the connection budgets (guests from the listener)
    // Beyond a budget: its first message is answered with the refusal, and
    // it ends. One at the descriptor limit holds the reserve's slot.
    wire::Budget turned_away = wire::Budget::kNone;
    bool other_user = false;  // turned away too: it runs as another user
    bool holds_reserve = false;
    bool refused() const { return turned_away != wire::Budget::kNone || other_user; }
    // Answers that could not be sent yet (the guest's queue was full, or the
    // kernel's count of descriptors in flight), sent in order when they can.
    std::deque<Unsent> outbox;
    bool retry_later = false;  // the last send waits for no event on this socket
    bool greeted = false;
    bool broken = false;
    uint64_t copied_bytes = 0;  // by the host for it (staged updates)
    // Where copied_bytes ends this turn: a staged copy that would pass it
    // goes on in the connection's next turns, and its next messages wait.
    uint64_t turn_copied_limit = UINT64_MAX;
    std::unique_ptr<StagedCopy> copying;
    // A layer list that came before its refresh, parked until then; the
    // connection's next messages wait for it.
    std::unique_ptr<ParkedList> parked;
    // Messages one receive took behind a list that was then parked, taken
    // in order before anything more is read; and whether the guest's end
    // came after them.
    std::deque<Received> held_back;
    bool ended_behind = false;
    // Work under way that what the guest sent next waits for.
    bool working() const { return copying != nullptr || parked != nullptr; }
    // Whether its thread comes back to it after every wait, whatever its
    // socket says.
    bool unfinished() const { return working() || !held_back.empty() || ended_behind; }
    // Buffers it brought back from an earlier connection, created and
    // registered, until the log says so (at its first other request or its end).
    uint32_t brought_back[2] = {};
    bool screen_checked = false;  // whether its screen fits the display (at its first posts; a composed list has none)
    // For the metrics, which read them on the exposer's thread.
    std::string command;  // /proc/<pid>/comm, when metrics are on
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> upload_bytes{0};
    short watched = 0;  // the events (poll's) its serving thread waits for
    // Its update rings, one per thread of the guest that asked for one (up to
    // wire::kMaxRingsPerConnection): every one is taken before each message.
    std::vector<std::shared_ptr<UpdateRing>> rings;
  };
  // A staged update's rows, copied a turn's worth at a time.
  struct StagedCopy {
    BufferRef buffer;
    std::shared_ptr<const HostStage> stage;
    uint64_t ticket = 0;
    Received message;  // answered once every row is in
    uint8_t* target = nullptr;
    size_t stride = 0;
    const uint8_t* source = nullptr;
    size_t row_bytes = 0;
    size_t rows = 0;
    size_t rows_done = 0;
    bool target_cached = false;
    Rect written;  // in the buffer's pixels
  };
  struct ParkedList {
    uint64_t ticket = 0;  // the composition's name for it
    std::chrono::steady_clock::time_point due;
    Received message;  // answered once it is composed or replaced
  };
  // What one receive takes from a connection alone on its thread: several
  // messages when the guest has sent several, as guests' threads do.
  static constexpr unsigned kMessagesPerReceive = 8;
  struct Batch {
    Received messages[kMessagesPerReceive];
    alignas(cmsghdr) char control[kMessagesPerReceive]
                                 [CMSG_SPACE(sizeof(int) * wire::kMaxReceivedDescriptors)];
    iovec parts[kMessagesPerReceive];
    mmsghdr headers[kMessagesPerReceive];
    bool ended = false;  // the guest's end came after the messages received
  };
  // What a serving thread keeps of its own: the connections whose answers
  // wait for a retry, and its batch (made when first needed, its buffers
  // left untouched until a receive fills them).
  struct ThreadState {
    std::set<Connection*> retrying;
    // Staged copies and parked lists go on after every wait, and the
    // messages held back behind them.
    std::set<Connection*> unfinished;
    std::unique_ptr<Batch> batch;
    std::vector<std::shared_ptr<UpdateRing>> rings;  // leased rings it takes, kept to reuse
  };

  // --- admission.cpp ---
  void accept_guests();
  // Accepts a guest (or at the descriptor limit, with the reserve
  // descriptor, one to refuse); false when none is waiting.
  bool accept_one();
  // Tells a guest that it cannot be served: at once when its hello is
  // waiting, else at its first message (a few such guests are kept, the
  // oldest closed first). They stay on the main thread.
  void turn_away(UniqueFd guest, pid_t pid, wire::Budget budget, bool holds_reserve);
  // Keeps a guest turned away until it has been told why (or a bounded few).
  void keep_to_tell(Connection& connection);
  void close_oldest_turned_away(bool holding_reserve);

  // --- server.cpp ---
  Connection& add_connection(UniqueFd socket, pid_t pid, uid_t uid);
  Connection* find_connection(ConnectionId id);
  // On the connection's own thread.
  void end_connection(Connection& connection, const char* why);
  // One line for a guest that brought buffers back, once it has done so.
  void log_comeback(Connection& connection);
  void serve_main_connections(const std::vector<pollfd>& polled, size_t first);
  bool handle_signal();
  // Lets the newcomer `newcomer` (--replace) have the viewers' and metrics'
  // ports, until it ends without stopping this host.
  void hand_over_ports(pid_t newcomer);
  void take_ports_back();
  bool start_metrics(std::string& why);
  void print_status();
  MetricsSample metrics_sample();
  void count_refusal(wire::Budget budget);
  size_t connection_count() const;
  // A refusal line, once per burst of its kind.
  void log_refusal(const std::string& kind, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // The kind under which one guest's refusals are limited together; made
  // only when there is a refusal to log, not for every message.
  static std::string refusals_of(int pid);

  // --- connection.cpp ---
  // A serving thread's turn for `connection`, with the events that came.
  void serve_events(int thread, Connection& connection, short events);
  // What a turn does with the events that came (poll's), on whichever
  // thread serves the connection.
  void take_events(Connection& connection, short events);
  // One turn of a connection that shares its thread: the staged copy under
  // way, then the messages it has sent, as far as the turn's bounds allow.
  void serve(Connection& connection);
  // As much of the connection's staged copy as its turn allows; once every
  // row is in, the update counts, the stage goes back and it is answered.
  void copy_staged(Connection& connection);
  // The work under way that the connection's next messages wait for: a
  // staged copy's next rows, a parked list once its refresh has come.
  void go_on(Connection& connection);
  // The next message of the connection's: one held back, else one from its
  // socket; false when none is there or the connection ended.
  bool next_message(Connection& connection, Received& message);
  // How long thread `thread` may sleep before it must come back to one of
  // its connections (negative: until an event).
  std::chrono::microseconds wait_time(int thread) const;
  // A connection alone on its thread, served with receives that wait; false
  // at once when it needs its thread's poll() (answers wait to be sent).
  bool serve_alone(int thread, Connection& connection);
  // One message received (`flags` for recvmsg); false when none came or the
  // connection ended (marked broken).
  bool receive(Connection& connection, Received& message, int flags);
  // The messages the guest has sent, at most a batch, waiting for the first:
  // how many (0 when none came), and in `batch.ended` whether the guest's
  // end followed them; a failed receive marks the connection broken.
  unsigned receive_batch(Connection& connection, Batch& batch);
  // What a receive brought, into `message`: false when it was the guest's
  // end.
  bool accept_delivery(Received& message, wire::Delivery& got);
  // Handles a message received.
  void take(Connection& connection, Received& message);
  // After a turn: what the thread waits for next, or the connection's end.
  void settle(int thread, Connection& connection);
  // Sends an answer, or keeps it in the outbox when it cannot go now for a
  // passing reason; only a broken link ends the connection.
  void answer(Connection& connection, const void* bytes, size_t length, int fd = -1,
              uint64_t memory_file_of = 0);
  // One send; false when it did not go (the connection is then marked
  // broken, or to be retried later when no socket event will announce it).
  bool send_now(Connection& connection, const void* bytes, size_t length, int fd);
  // Sends what the outbox holds, in order, as far as it goes.
  void flush_outbox(Connection& connection);
  void answer_status(Connection& connection, const Received& message, int status,
                     uint64_t value = 0);
  void answer_refusal(Connection& connection, const Received& message);
  void trace_message(Tracer& tracer, const Connection& connection, const Received& message,
                     int64_t start_us);

  // --- dispatch.cpp ---
  struct Request;
  void handle(Connection& connection, Received& message);
  void on_hello(Request& request);
  void on_create(Request& request);
  void on_destroy(Request& request);
  void on_register(Request& request);
  void on_unregister(Request& request);
  void on_map(Request& request);
  void on_inspect(Request& request);
  void on_update(Request& request);
  void on_stage(Request& request);
  void on_staged_update(Request& request);
  void on_post(Request& request);
  void check_screen(Connection& connection);
  void follow_screen(const Connection& connection);
  void on_gl_transport(Request& request);
  void on_stats(Request& request);
  void on_comeback(Request& request);
  void on_compose(Request& request);
  // A parked list, once its refresh has come or a newer list replaced it:
  // answered; and the list of a guest that has gone, withdrawn unanswered.
  void take_up_list(Connection& connection);
  void withdraw_list(Connection& connection);
  void answer_list(Connection& connection, const Received& message, uint64_t frame);
  // The thread of the connection whose parked list another replaced learns
  // it, and answers it.
  void wake_owner(ConnectionId owner);
  // A checked layer of a list, or a status with `why` (the store's or the
  // rules').
  int check_layer(Request& request, const wire::ComposeLayer& wire_layer, LayerList& list);
  void on_ring(Request& request);
  // --- update_ring.cpp ---
  // On the connection's thread: takes every record the guest has published
  // in its rings (each copied out once, then checked as an update is); ends
  // the connection a ring of which claims more than it can hold.
  void take_ring(Connection& connection);
  // Before a request that reads what other connections' updates change:
  // takes the records their guests published under a lease, so that the
  // answer does not depend on whether a sweep or their threads came first.
  void take_leased_rings(const Connection& asking);
  // A copy of leased_rings_ into `rings`, false when none is leased.
  bool copy_leased(std::vector<std::shared_ptr<UpdateRing>>& rings);
  // Under the ring's mutex: its records up to the tail, or only as far as
  // the lease goes; false when the tail claims more than the ring holds.
  bool take_published(UpdateRing& ring, bool whole);
  void take_records(UpdateRing& ring, uint32_t end);
  // The connection's thread is awake for it: while a ring has a lease,
  // records need no doorbell for a little while, and no more than a lease's
  // worth of them.
  void ring_awake(Connection& connection);
  // The connection's thread woke for it: notes whether it comes often
  // enough for a lease, then as ring_awake.
  void ring_woken(Connection& connection);
  // Under the ring's mutex: a running lease goes on from `now_ms`.
  void renew_lease(UpdateRing& ring, uint32_t now_ms);
  // Whether the connection has work under way, behind which its records wait.
  void ring_held(Connection& connection, bool held);
  // The connection ends: the guest rings from now on, and what it published
  // before it could see that is taken.
  void ring_closed(Connection& connection);
  // Every millisecond while a lease runs: takes what the leased rings hold,
  // renews the leases of rings that brought records, ends the others' after
  // a few sweeps.
  void run_sweeps();
  void sweep();
  void stop_sweeps();
  // Under the ring's mutex: a lease begins (the ring brought records); it
  // covers a few records past what was taken (on the connection's thread:
  // it looks, so its guest may publish more); or it ends, the records
  // published until then taken whole or as far as the lease went.
  void begin_lease(const std::shared_ptr<UpdateRing>& ring);
  void extend_lease(UpdateRing& ring);
  void end_lease(UpdateRing& ring, bool whole);
  void answer_held(Request& request, uint64_t id, const wire::HoldTag& tag);
  void refuse(Request& request, int status, const std::string& why);
  void answer_map(Request& request, const BufferRef& buffer, bool read_only);

  const Options& options_;
  Budgets budgets_;  // the options' budgets, fitted to the descriptor limit at start
  BufferStore store_{budgets_, options_.display_width, options_.display_height};
  HoldTags tags_;  // its key read at start
  std::atomic<uint64_t> comebacks_{0};  // buffers and registrations brought back
  StageStore stages_{kMaxStagesPerConnection, kMaxStageBytesPerConnection};
  Unpacker unpacker_;
  FramePipeline outputs_;
  Presenter presenter_{outputs_};
  ListComposition lists_{presenter_, store_, options_.outputs.refresh_hz, options_.unpaced};
  Listener listener_;
  UniqueFd signals_;
  UniqueFd wake_;  // written by a serving thread for the main loop (the last guest left)
  // The link to a newcomer this host handed its ports to; it ends when the
  // newcomer does. Main thread only.
  UniqueFd handed_to_;
  pid_t handed_to_pid_ = 0;
  // Held for the moment the host is out of descriptors: closed to accept a
  // guest only to turn it away, then taken again. Main thread only.
  UniqueFd reserve_;
  bool passrights_refused_ = false;  // the kernel refuses descriptors guests send
  DescriptorCloser closer_;
  std::mutex refusals_mutex_;
  BurstLimiter refusals_;
  std::atomic<bool> idle_stop_{false};  // --exit-when-idle and the last guest has left
  // Every connection, by id; the ledger counts them against the budgets.
  mutable std::mutex connections_mutex_;
  ConnectionLedger ledger_{budgets_};
  ConnectionId next_connection_ = 1;
  std::map<ConnectionId, std::unique_ptr<Connection>> connections_;
  std::vector<ThreadState> thread_states_;
  // The rings whose guests may publish records without ringing: what the
  // sweeps and a request of another connection take. A ring's mutex is
  // taken before this one.
  std::mutex leased_mutex_;
  std::condition_variable leases_began_;
  std::vector<std::shared_ptr<UpdateRing>> leased_rings_;
  std::vector<std::shared_ptr<UpdateRing>> swept_;  // the sweeps' own copy of it
  bool sweeps_stopping_ = false;
  std::thread sweeper_;
  ServingThreads serving_;
  std::atomic<uint64_t> budget_refusals_[kBudgetCount] = {};
  // Last: it goes first, before what its scrapes read.
  MetricsOutput metrics_;
};

}  // namespace zel::host

#endif
