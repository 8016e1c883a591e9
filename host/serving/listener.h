// The guests' listening socket: where it lies (its directory made and
// checked, a stale socket cleared), how this host came by it (bound here,
// handed over by the service manager, or taken over from the host that
// listened there before, --replace), and its removal when the host ends.
#ifndef ZEL_HOST_LISTENER_H
#define ZEL_HOST_LISTENER_H

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "outputs/viewer_door.h"
#include "unique_fd.h"

namespace zel::host {

// A process's command name, as the kernel keeps it ("" when it is gone).
std::string command_of(pid_t pid);

// A newcomer asks the host it replaces for its ports with this signal,
// which a host that knows nothing of it ignores, and waits this long.
inline const int kHandoverSignal = SIGURG;
inline constexpr std::chrono::milliseconds kHandoverWait{2000};

// What a host hands the one that replaces it: its viewers' listening
// sockets, and whether it has let its metrics port go (the exposer binds
// its own, so the newcomer binds it anew).
struct PortHandover {
  DoorSockets doors;
  bool metrics_released = false;
};

class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Removes the socket file, if it is still the one this host bound.
  ~Listener() { remove_own_socket(); }

  // Takes the service manager's socket, or checks the directory of `path`
  // and whatever listens there (with `replace`, the host to take over);
  // false after a log line. Nothing guests can reach exists yet.
  bool prepare(const std::string& path, bool replace);
  // Binds and listens (or moves a socket of its own over the replaced
  // host's), unless the service manager's is there already, refusing the
  // descriptors guests send when `refuse_rights` and the kernel can; false
  // after a log line.
  bool open(bool refuse_rights);
  bool descriptors_refused() const { return descriptors_refused_; }
  // --replace, between prepare() and open(): the ports of the host replaced,
  // which lets them go (nothing from a host that does not hand over).
  PortHandover take_over_ports();
  // Once the host replaced has been told to stop: the next newcomer's turn
  // (and the end of the link over which the ports came).
  void end_turn();
  // From any thread: a stop that overruns its deadline and the deadline's
  // watch may both come here at once.
  void remove_own_socket();
  // Removes the socket file (if its own) and closes the socket: nobody is
  // accepted any more.
  void stop_listening() {
    remove_own_socket();
    socket_.reset();
  }

  // The host replaced's side: hands what `release` lets go to the newcomer
  // `pid` that asked, listening beside the socket, and returns the link to
  // it, which ends when the newcomer does; nothing (after a line, with
  // nothing released) when it is not there.
  UniqueFd hand_over(pid_t newcomer, const std::function<PortHandover()>& release) const;

  int fd() const { return socket_.get(); }
  // Where guests reach this host (the handed-over socket's own path).
  const std::string& path() const { return path_; }
  bool activated() const { return activated_; }
  // The host this one takes over (--replace), 0 for none.
  pid_t replaced() const { return replaced_; }

 private:
  bool take_turn();
  void remove_newcomers_left() const;
  bool bind_at(const std::string& bound_path, bool refuse_rights);
  void note_bound();

  UniqueFd socket_;
  UniqueFd turn_;  // the lock beside the socket, held while taking over
  UniqueFd handover_link_;  // from the host replaced; it takes its ports back when this ends
  std::string path_;
  std::string bound_path_;  // where the socket file is now
  bool activated_ = false;  // the socket was handed over (socket activation)
  bool descriptors_refused_ = false;  // by the kernel, for every guest accepted
  std::mutex removal_mutex_;  // remove_own_socket()'s, which reads what open() wrote before
  bool bound_ = false;      // the socket file is this host's own, removed at exit
  ino_t inode_ = 0;         // the socket file this host bound
  dev_t device_ = 0;
  pid_t replaced_ = 0;
};

// The directory a socket at `path` lies in.
std::string parent_of(const std::string& path);

}  // namespace zel::host

#endif
