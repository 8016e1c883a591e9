// A connection's turn: reading its messages, sending its answers (or keeping
// them until the guest takes them), and what its thread waits for next.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "message_io.h"
#include "requests.h"
#include "server.h"

namespace zel::host {

namespace {

using wire::Type;

// What one connection's turn may take before the other connections of its
// thread get theirs: messages, time, and bytes the host copies for it.
constexpr int kMessagesPerTurn = 32;
constexpr std::chrono::microseconds kTimePerTurn{1000};
constexpr uint64_t kBytesPerTurn = uint64_t{4} << 20;
// Answers kept for a guest that does not take them; with so many waiting,
// its requests are not read until it does.
constexpr size_t kMaxUnsentAnswers = 64;

// Send failures that pass: the guest's queue is full, the kernel's count of
// descriptors in flight is at its limit, memory is short for a moment.
bool passing(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ETOOMANYREFS || error == ENOBUFS ||
         error == ENOMEM || error == EINTR;
}

}  // namespace

void Server::serve_events(int thread, Connection& connection, short events) {
  ring_woken(connection);
  take_events(connection, events);
  settle(thread, connection);
}

void Server::take_events(Connection& connection, short events) {
  if (!connection.outbox.empty() && ((events & POLLOUT) != 0 || connection.retry_later))
    flush_outbox(connection);
  const bool hung_up = (events & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  if (hung_up && connection.parked) {
    // Nobody waits for the list of a guest that has gone, and the buffers it
    // names are no longer its own; what it sent before it went is taken.
    withdraw_list(connection);
    return serve(connection);
  }
  if ((events & POLLIN) != 0) serve(connection);
  else if (hung_up && !connection.unfinished())
    connection.broken = true;  // nothing left to read (behind work under way, it is not read yet)
}

void Server::settle(int thread, Connection& connection) {
  ThreadState& state = thread_states_[thread];
  // Records wait while work is under way, as messages do; the thread comes
  // back to it after every wait. Otherwise the lease stays as the last wake
  // left it, and the ring's sweeps end it once the ring is idle.
  ring_held(connection, connection.unfinished());
  if (connection.unfinished()) ring_awake(connection);
  if (connection.broken) {
    state.retrying.erase(&connection);
    state.unfinished.erase(&connection);
    return end_connection(connection, "ended");
  }
  if (connection.retry_later) state.retrying.insert(&connection);
  else state.retrying.erase(&connection);
  // Work under way goes on after every wait; what the guest sent next waits
  // for it.
  if (connection.unfinished()) state.unfinished.insert(&connection);
  else state.unfinished.erase(&connection);
  short wanted = connection.outbox.size() < kMaxUnsentAnswers && !connection.unfinished() ? POLLIN : 0;
  if (!connection.outbox.empty() && !connection.retry_later) wanted |= POLLOUT;
  if (wanted == connection.watched) return;
  connection.watched = wanted;
  serving_.watch(thread, connection.socket.get(), wanted);
}

bool Server::receive(Connection& connection, Received& message, int flags) {
  Result<wire::Delivery> got = wire::receive_message(connection.socket.get(), message.bytes,
                                                     sizeof message.bytes, flags);
  if (!got.ok()) {
    const int error = -got.status();
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) connection.broken = true;
    return false;
  }
  if (accept_delivery(message, *got)) return true;
  connection.broken = true;  // the guest closed its end
  return false;
}

bool Server::accept_delivery(Received& message, wire::Delivery& got) {
  // A guest has nothing to hand the host: what it sends anyway (where the
  // kernel lets it) is closed unread, off this thread.
  message.carried_descriptors = !got.descriptors.empty();
  for (UniqueFd& sent : got.descriptors) closer_.discard(std::move(sent));
  if (got.length == 0 && !message.carried_descriptors) return false;  // the guest's end
  message.length = got.length;
  message.oversized = got.truncated;
  message.header = {};
  return true;
}

void Server::take(Connection& connection, Received& message) {
  Tracer* tracer = outputs_.tracer();
  const int64_t start = tracer != nullptr ? Tracer::now_us() : 0;
  take_ring(connection);  // what the guest published before it sent this comes first
  if (connection.broken) return;
  handle(connection, message);
  if (tracer != nullptr) trace_message(*tracer, connection, message, start);
}

void Server::serve(Connection& connection) {
  const auto started = std::chrono::steady_clock::now();
  connection.turn_copied_limit = connection.copied_bytes + kBytesPerTurn;
  go_on(connection);
  for (int turn = 0; turn < kMessagesPerTurn && !connection.broken && !connection.working() &&
                    connection.outbox.size() < kMaxUnsentAnswers;
       ++turn) {
    // The other connections of this thread wait for the end of this turn.
    if (connection.copied_bytes >= connection.turn_copied_limit ||
        (turn != 0 && std::chrono::steady_clock::now() - started >= kTimePerTurn))
      break;
    Received message;
    if (!next_message(connection, message)) break;
    take(connection, message);
    // A guest that asked for an answer is most likely waiting for it, with
    // nothing more sent: rather than a read that finds nothing, back to the
    // wait, which reports the socket again if more has come.
    if (message.wants_answer()) break;
  }
  connection.turn_copied_limit = UINT64_MAX;
}

void Server::go_on(Connection& connection) {
  if (connection.copying) copy_staged(connection);
  else if (connection.parked) take_up_list(connection);
}

bool Server::next_message(Connection& connection, Received& message) {
  if (!connection.held_back.empty()) {
    message = connection.held_back.front();
    connection.held_back.pop_front();
    return true;
  }
  if (connection.ended_behind) {
    connection.broken = true;  // the guest's end, which came behind them
    return false;
  }
  return receive(connection, message, MSG_DONTWAIT);
}

void Server::copy_staged(Connection& connection) {
  StagedCopy& copy = *connection.copying;
  const uint64_t allowed = connection.turn_copied_limit - std::min(connection.turn_copied_limit,
                                                                   connection.copied_bytes);
  const size_t rows = std::min<uint64_t>(copy.rows - copy.rows_done,
                                         std::max<uint64_t>(1, allowed / copy.row_bytes));
  unpack_rows(copy.target + copy.rows_done * copy.stride, copy.stride,
              copy.source + copy.rows_done * copy.row_bytes, copy.row_bytes, rows, copy.target_cached);
  copy.rows_done += rows;
  connection.copied_bytes += uint64_t{rows} * copy.row_bytes;
  if (copy.rows_done < copy.rows) return;
  const uint64_t bytes = uint64_t{copy.rows} * copy.row_bytes;
  store_.record_update(*copy.buffer, copy.written, bytes, true);
  connection.upload_bytes.fetch_add(bytes, std::memory_order_relaxed);
  stages_.finish(*copy.stage, copy.ticket);
  const std::unique_ptr<StagedCopy> done = std::move(connection.copying);
  answer_status(connection, done->message, 0);
}

bool Server::serve_alone(int thread, Connection& connection) {
  if (connection.broken || !connection.outbox.empty() || connection.retry_later) return false;
  // A parked list waits for its refresh in the thread's poll(), and what
  // was held back behind it is taken after it.
  if (connection.parked || !connection.held_back.empty() || connection.ended_behind) return false;
  // Alone, a staged copy has no one to wait for it: it is done whole.
  if (connection.copying) copy_staged(connection);
  const int socket = connection.socket.get();
  std::unique_ptr<Batch>& made = thread_states_[thread].batch;
  if (made == nullptr) made.reset(new Batch);  // default-initialised: nothing written yet
  Batch& batch = *made;
  while (!connection.broken && connection.outbox.empty() && !connection.retry_later &&
         !connection.parked) {
    if (!serving_.waiting_to_receive(thread, socket)) break;
    const unsigned got = receive_batch(connection, batch);
    serving_.received(thread);
    ring_woken(connection);
    for (unsigned i = 0; i < got && !connection.broken; ++i) {
      // What the receive took behind a list that was parked waits for it.
      if (connection.parked) connection.held_back.push_back(batch.messages[i]);
      else take(connection, batch.messages[i]);
    }
    // The guest's end counts only once what it sent before it is taken.
    if (batch.ended) (connection.unfinished() ? connection.ended_behind : connection.broken) = true;
    if (got == 0) break;
  }
  settle(thread, connection);
  return true;
}

unsigned Server::receive_batch(Connection& connection, Batch& batch) {
  for (unsigned i = 0; i < kMessagesPerReceive; ++i) {
    batch.parts[i] = {batch.messages[i].bytes, sizeof batch.messages[i].bytes};
    msghdr& header = batch.headers[i].msg_hdr;
    header = {};
    header.msg_iov = &batch.parts[i];
    header.msg_iovlen = 1;
    // Where the kernel refuses guests' descriptors none can come, and the
    // receive need not look for any.
    if (!passrights_refused_) {
      header.msg_control = batch.control[i];
      header.msg_controllen = sizeof batch.control[i];
    }
  }
  batch.ended = false;
  const int got = recvmmsg(connection.socket.get(), batch.headers, kMessagesPerReceive,
                           MSG_WAITFORONE | MSG_CMSG_CLOEXEC, nullptr);
  if (got < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) connection.broken = true;
    return 0;
  }
  // Every message's descriptors are taken, those behind the guest's end
  // too: nothing else would ever close them.
  unsigned taken = unsigned(got);
  for (unsigned i = 0; i < unsigned(got); ++i) {
    wire::Delivery delivery;
    delivery.length = batch.headers[i].msg_len;
    wire::take_descriptors(batch.headers[i].msg_hdr, delivery);
    if (batch.ended) {
      for (UniqueFd& sent : delivery.descriptors) closer_.discard(std::move(sent));
    } else if (!accept_delivery(batch.messages[i], delivery)) {
      batch.ended = true;
      taken = i;
    }
  }
  return taken;
}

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
  if (connection.outbox.empty() && send_now(connection, bytes, length, fd)) return;
  if (connection.broken) return;
  Unsent unsent;
  const auto* first = static_cast<const unsigned char*>(bytes);
  unsent.bytes.assign(first, first + length);
  unsent.memory_file_of = memory_file_of;
  if (fd >= 0 && memory_file_of == 0) unsent.descriptor.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  connection.outbox.push_back(std::move(unsent));
}

void Server::flush_outbox(Connection& connection) {
  connection.retry_later = false;
  while (!connection.outbox.empty()) {
    Unsent& next = connection.outbox.front();
    int fd = next.descriptor.get();
    // The buffer may have gone meanwhile: the answer then says so.
    const BufferRef buffer = next.memory_file_of != 0 ? store_.find(next.memory_file_of) : nullptr;
    if (next.memory_file_of != 0) {
      fd = buffer != nullptr ? buffer->memory_file.get() : -1;
      if (buffer == nullptr) {
        const int32_t gone = -ENOENT;
        std::memcpy(next.bytes.data() + offsetof(wire::MapAnswer, status), &gone, sizeof gone);
      }
    }
    if (!send_now(connection, next.bytes.data(), next.bytes.size(), fd)) return;
    connection.outbox.pop_front();
  }
}

void Server::answer_status(Connection& connection, const Received& message, int status,
                           uint64_t value) {
  if (!message.wants_answer()) return;
  // Refused or not, a request gets the record its type's rule names, so that
  // a guest waiting for it reads the status rather than a frame it must take
  // for a broken link.
  const size_t length = wire::answer_bytes_for(message.header.type, message.length);
  alignas(8) unsigned char record[wire::kMaxMessageBytes] = {};
  const wire::Header header =
      wire::make_header(Type::kAnswer, uint32_t(length), message.header.sequence, 0);
  std::memcpy(record, &header, sizeof header);
  std::memcpy(record + offsetof(wire::Answer, status), &status, sizeof status);
  if (length == sizeof(wire::Answer)) {
    std::memcpy(record + offsetof(wire::Answer, request_type), &message.header.type,
                sizeof message.header.type);
    std::memcpy(record + offsetof(wire::Answer, value), &value, sizeof value);
  } else if (message.header.type == uint32_t(Type::kHello)) {
    const uint32_t version = wire::kVersion;
    std::memcpy(record + offsetof(wire::HelloAnswer, version), &version, sizeof version);
  }
  answer(connection, record, length);
}

void Server::answer_refusal(Connection& connection, const Received& message) {
  connection.broken = true;
  if (message.length < sizeof(wire::Header)) return;
  wire::Header header;
  std::memcpy(&header, message.bytes, sizeof header);
  const int32_t status = connection.other_user ? wire::kOtherUserRefusal : wire::kBudgetRefusal;
  if (header.type == uint32_t(Type::kHello)) {
    wire::HelloAnswer record{};
    record.header = wire::make_header(Type::kAnswer, sizeof record, header.sequence, 0);
    record.status = status;
    record.version = wire::kVersion;
    record.budget = static_cast<uint32_t>(connection.turned_away);
    if (connection.other_user) record.served_uid = static_cast<uint32_t>(geteuid());
    return answer(connection, &record, sizeof record);
  }
  wire::Answer record{};
  record.header = wire::make_header(Type::kAnswer, sizeof record, header.sequence, 0);
  record.status = status;
  record.request_type = header.type;
  record.value = static_cast<uint64_t>(connection.turned_away);
  answer(connection, &record, sizeof record);
}

void Server::trace_message(Tracer& tracer, const Connection& connection, const Received& message,
                           int64_t start_us) {
  uint64_t bytes = 0;
  wire::UpdateRequest update;
  wire::StagedUpdateRequest staged;
  if (message.length >= sizeof(wire::Header) && message.header.type == uint32_t(Type::kUpdate) &&
      message.body(update))
    bytes = update.byte_count;
  else if (message.length >= sizeof(wire::Header) &&
           message.header.type == uint32_t(Type::kStagedUpdate) && message.body(staged))
    bytes = staged.update.byte_count;
  const wire::RequestRule* rule =
      message.length >= sizeof(wire::Header) ? wire::find_rule(message.header.type) : nullptr;
  const char* name = message.length < sizeof(wire::Header) ? "runt"
                     : rule != nullptr                     ? rule->name
                                                           : "unknown request";
  tracer.guest_span(connection.pid, name, start_us, Tracer::now_us() - start_us, bytes);
}

}  // namespace zel::host
