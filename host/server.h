// The host's event loop: the listening socket, every guest connection and the
// signals, on one thread. Each message is checked against the protocol and
// the buffer store before it has any effect; a bad one gets an error answer
// and a log line, and its connection goes on.
#ifndef ZEL_HOST_SERVER_H
#define ZEL_HOST_SERVER_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "buffer_store.h"
#include "options.h"
#include "presenter.h"
#include "stage_store.h"
#include "zel_protocol.h"
#include "unique_fd.h"

namespace zel::host {

// Staging memory one connection may hold: enough for a guest library's few
// stages of a frame's rectangles.
inline constexpr uint32_t kMaxStagesPerConnection = 8;
inline constexpr uint64_t kMaxStageBytesPerConnection = uint64_t{128} << 20;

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
  ConnectionId adopt_connection(UniqueFd socket, pid_t pid);
  void handle_message(ConnectionId id, const void* bytes, size_t length, bool carried_descriptors);
  void close_connection(ConnectionId id) { end_connection(id, "ended"); }
  const BufferStore& store() const { return store_; }

 private:
  struct Connection {
    UniqueFd socket;
    pid_t pid = 0;
    bool greeted = false;
    bool broken = false;
  };
  struct Received;

  void accept_guests();
  void serve(ConnectionId id, Connection& connection);
  void handle(ConnectionId id, Connection& connection, Received& message);
  void answer(Connection& connection, const void* bytes, size_t length, int fd = -1);
  void answer_status(Connection& connection, const Received& message, int status,
                     uint64_t value = 0);
  void copy_staged(const HostStage& stage, const wire::StagedUpdateRequest& update);
  void end_connection(ConnectionId id, const char* why);
  bool handle_signal();
  void print_status();
  void trace_message(Tracer& tracer, const Connection& connection, const Received& message,
                     int64_t start_us);

  const Options& options_;
  BufferStore store_;
  StageStore stages_{kMaxStagesPerConnection, kMaxStageBytesPerConnection};
  Presenter presenter_;
  UniqueFd listener_;
  UniqueFd signals_;
  bool bound_ = false;
  // Out of descriptors: the listener is left alone until a connection ends.
  bool accepting_paused_ = false;
  bool idle_stop_ = false;  // --exit-when-idle and the last guest has left
  ConnectionId next_connection_ = 1;
  std::map<ConnectionId, Connection> connections_;
};

}  // namespace zel::host

#endif
