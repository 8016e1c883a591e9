// The host's event loop: the listening socket, every guest connection and the
// signals, on one thread. Each message is checked against the protocol and
// the buffer store before it has any effect; a bad one gets an error answer
// and a log line, and its connection goes on.
#ifndef ZEL_HOST_SERVER_H
#define ZEL_HOST_SERVER_H

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <vector>
#include <string>

#include "budgets.h"
#include "buffer_store.h"
#include "descriptor_closer.h"
#include "log.h"
#include "options.h"
#include "presenter.h"
#include "unique_fd.h"

namespace zel::host {

class Server {
 public:
  explicit Server(const Options& options);
  ~Server();

  // Binds the socket and sets up the signals; false (after a log line) when
  // the host cannot start.
  bool start();
  // Serves until SIGINT or SIGTERM; returns the exit status.
  int run();

  // The pieces run() serves a guest with, for driving the host without a
  // listener (the host fuzzer). A connection speaks over `socket`, where its
  // answers go; `handle_message` takes one message as recvmsg delivered it
  // (`length` beyond wire::kMaxMessageBytes arrives cut to that size and
  // marked oversized) and ends the connection when it has to.
  ConnectionId adopt_connection(UniqueFd socket, pid_t pid, uid_t uid);
  void handle_message(ConnectionId id, const void* bytes, size_t length, bool carried_descriptors);
  void close_connection(ConnectionId id) { end_connection(id, "ended"); }
  const BufferStore& store() const { return store_; }

 private:
  // An answer kept for later: its bytes and, for a map answer, the buffer
  // whose memory file goes with it (looked up again when it is sent).
  struct Unsent {
    std::vector<unsigned char> bytes;
    uint64_t memory_file_of = 0;
    UniqueFd descriptor;  // any other descriptor that goes with it
  };
  struct Connection {
    UniqueFd socket;
    pid_t pid = 0;
    uid_t uid = 0;
    bool counted = false;  // against the connection budgets (guests from the listener)
    // Beyond a budget: its first message is answered with the refusal, and
    // it ends. One at the descriptor limit holds the reserve's slot.
    wire::Budget turned_away = wire::Budget::kNone;
    bool holds_reserve = false;
    // Answers that could not be sent yet (the guest's queue was full, or the
    // kernel's count of descriptors in flight), sent in order when they can.
    std::deque<Unsent> outbox;
    bool retry_later = false;  // the last send waits for no event on this socket
    bool greeted = false;
    bool broken = false;
  };
  struct Received;

  void accept_guests();
  // Accepts a guest (or at the descriptor limit, with the reserve
  // descriptor, one to refuse); false when none is waiting.
  bool accept_one();
  // Tells a guest that it cannot be served: at once when its hello is
  // waiting, else at its first message (a few such guests are kept, the
  // oldest closed first).
  void turn_away(UniqueFd guest, pid_t pid, wire::Budget budget, bool holds_reserve);
  void answer_refusal(Connection& connection, const Received& message);
  void close_oldest_turned_away(bool holding_reserve);
  // A refusal line, once per burst of its kind.
  void log_refusal(const std::string& kind, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void serve(ConnectionId id, Connection& connection);
  void handle(ConnectionId id, Connection& connection, Received& message);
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
  void end_connection(ConnectionId id, const char* why);
  bool handle_signal();
  void print_status();
  void trace_message(Tracer& tracer, const Connection& connection, const Received& message,
                     int64_t start_us);

  const Options& options_;
  Budgets budgets_;  // the options' budgets, fitted to the descriptor limit at start
  ConnectionLedger ledger_{budgets_};
  BufferStore store_{budgets_};
  Presenter presenter_;
  UniqueFd listener_;
  UniqueFd signals_;
  bool bound_ = false;
  // Held for the moment the host is out of descriptors: closed to accept a
  // guest only to turn it away, then taken again.
  UniqueFd reserve_;
  bool passrights_refused_ = false;  // the kernel refuses descriptors guests send
  DescriptorCloser closer_;
  BurstLimiter refusals_;
  bool idle_stop_ = false;  // --exit-when-idle and the last guest has left
  ConnectionId next_connection_ = 1;
  std::map<ConnectionId, Connection> connections_;
};

}  // namespace zel::host

#endif
