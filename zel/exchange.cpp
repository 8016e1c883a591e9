// One request over one connection and its answer: the header filled in, the
// send and the wait both bounded by the connection's deadline, late answers
// dropped (a buffer a late create made is given back), and a request that
// found a stale connection sent once more over a new one.
#include "host_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "message_io.h"
#include "support_calls.h"

namespace zel::host_link {

namespace {

// A call past its deadline fails on its own: the host is slow, not gone (an
// answer held up in its outbox still comes), so the connection and what was
// made over it stay; the late answer is dropped by the next call that waits.
// Only a socket that failed loses the link.
bool link_failed(int status) { return status != -ETIMEDOUT; }

}  // namespace

int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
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
  // must not keep this call waiting. The first pass is one blocking receive,
  // which the socket's receive timeout (the deadline's length) bounds: the
  // common answer costs one system call. Later passes poll for what is left.
  for (bool first = true;; first = false) {
    if (!first && now_ms() >= deadline) return -ETIMEDOUT;
    alignas(8) unsigned char bytes[wire::kMaxMessageBytes];
    Result<wire::Delivery> got = wire::receive_message(connection.socket.get(), bytes, sizeof bytes,
                                                       first ? 0 : MSG_DONTWAIT);
    if (!got.ok() && got.status() == -EINTR) continue;
    if (!got.ok() && got.status() != -EAGAIN && got.status() != -EWOULDBLOCK) return got.status();
    if (!got.ok() && first) return -ETIMEDOUT;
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
             "libzel: pid %d: the host renderer took longer than %d ms over a %s request; that "
             "call failed, the connection stays\n",
             static_cast<int>(getpid()), connection.timeout_ms, rule != nullptr ? rule->name : "?");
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
  return exchange_over(*connection, request, request_length, type, answer, answer_length, fd);
}

int Link::exchange_over(const ConnectionRef& connection, void* request, size_t request_length,
                        Type type, void* answer, size_t answer_length, UniqueFd* fd) {
  const Exchanged first =
      exchange_once(*connection, request, request_length, type, answer, answer_length, fd);
  if (first.status == 0) return 0;
  failed(connection, first, type);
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

}  // namespace zel::host_link
