// Taking guests in: accepting them from the listener, checking who they
// are and whether a budget has room, and telling those turned away why.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server.h"

namespace zel::host {

namespace {

// Guests accepted in one turn of the main loop.
constexpr int kAcceptsPerTurn = 32;
// Guests turned away that have not yet said anything, kept to be told why.
constexpr size_t kMaxTurnedAway = 16;

}  // namespace

void Server::accept_guests() {
  // A bounded number per turn, so that a flood of connections cannot keep
  // the guests already served waiting.
  for (int accepted = 0; accepted < kAcceptsPerTurn && accept_one(); ++accepted) {
  }
}

// Guests' sockets are blocking: a thread that serves one connection waits in
// its receive; every other receive and send says MSG_DONTWAIT.
bool Server::accept_one() {
  UniqueFd guest(accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!guest && (errno == EMFILE || errno == ENFILE)) {
    // Out of descriptors (which accept says before it looks for a guest):
    // when one is waiting, the reserve (or the guest turned away with it
    // before) makes room to tell it so.
    pollfd waiting{listener_.fd(), POLLIN, 0};
    if (poll(&waiting, 1, 0) != 1) return false;
    if (reserve_) reserve_.reset();
    else close_oldest_turned_away(true);
    guest.reset(accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!guest) {
      reserve_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
      return false;
    }
    turn_away(std::move(guest), 0, wire::Budget::kHostDescriptors, true);
    return true;
  }
  if (!guest) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      log_refusal("accept", "accept: %s", std::strerror(errno));
    return false;
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(guest.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    log_line("refusing a guest: its credentials cannot be read: %s", std::strerror(errno));
    return true;
  }
  if (peer.uid != geteuid() && !options_.allow_other_users) {
    log_refusal("other user",
                "refusing guest pid %d: it runs as uid %u, the host as uid %u "
                "(start the host with --allow-other-users to accept it)",
                static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid),
                static_cast<unsigned>(geteuid()));
    Connection& connection = add_connection(std::move(guest), peer.pid, peer.uid);
    connection.other_user = true;
    keep_to_tell(connection);
    return true;
  }
  wire::Budget over;
  {
    std::lock_guard lock(connections_mutex_);
    over = ledger_.admit(peer.uid);
  }
  if (over != wire::Budget::kNone) {
    turn_away(std::move(guest), peer.pid, over, false);
    return true;
  }
  const int socket = guest.get();
  Connection& connection = add_connection(std::move(guest), peer.pid, peer.uid);
  connection.counted = true;
  connection.watched = POLLIN;
  connection.thread = serving_.least_loaded();
  // Handed in under the thread's lock: what the thread reads of the
  // connection from its first event on was written before.
  serving_.add(connection.thread, &connection, socket, POLLIN);
  return true;
}

void Server::turn_away(UniqueFd guest, pid_t pid, wire::Budget budget, bool holds_reserve) {
  count_refusal(budget);
  log_refusal(wire::budget_option(budget), "refusing guest pid %d: budget %s is used up",
              static_cast<int>(pid), wire::budget_option(budget));
  Connection& connection = add_connection(std::move(guest), pid, 0);
  connection.turned_away = budget;
  connection.holds_reserve = holds_reserve;
  keep_to_tell(connection);
}

void Server::keep_to_tell(Connection& connection) {
  // libzel says hello as soon as it has connected: usually it is waiting.
  serve(connection);
  if (connection.broken) return end_connection(connection, "turned away");
  size_t waiting = 0;
  {
    std::lock_guard lock(connections_mutex_);
    for (const auto& [other, kept] : connections_)
      if (kept->refused() && !kept->holds_reserve) ++waiting;
  }
  if (waiting > kMaxTurnedAway) close_oldest_turned_away(false);
}

void Server::close_oldest_turned_away(bool holding_reserve) {
  Connection* oldest = nullptr;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto& [id, connection] : connections_)
      if (connection->thread < 0 && connection->refused() &&
          connection->holds_reserve == holding_reserve) {
        oldest = connection.get();
        break;
      }
  }
  if (oldest == nullptr) return;
  oldest->holds_reserve = false;  // its slot is taken over, not the reserve given back
  end_connection(*oldest, "turned away");
}

}  // namespace zel::host
