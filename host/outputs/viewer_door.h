// The doors viewers of the VNC display come in by. The VNC port lets in VNC
// viewers only: a WebSocket upgrade there is refused, since any web page
// could otherwise make one and watch. The browser view's port serves
// noVNC's page and lets in that page's own WebSocket upgrades, refusing any
// other origin, so that no other site can watch through a visitor's browser.
// A door never waits: what has not arrived yet is looked at again next time.
#ifndef ZEL_HOST_OUTPUTS_VIEWER_DOOR_H
#define ZEL_HOST_OUTPUTS_VIEWER_DOOR_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "log.h"
#include "unique_fd.h"

namespace zel::host {

// Where Debian's noVNC package keeps the page.
inline constexpr char kNoVncFolder[] = "/usr/share/novnc";

// The doors' listening sockets, as a host hands them to the one that
// replaces it (--replace): its doors take them instead of binding anew, so
// that no viewer finds the port closed meanwhile.
struct DoorSockets {
  UniqueFd vnc, web;
};

class ViewerDoor {
 public:
  enum class Kind { kVnc, kWeb };
  // A viewer let in: its socket (its request still unread) and its address.
  using Handover = std::function<void(UniqueFd socket, const std::string& from)>;

  ViewerDoor(Kind kind, std::string address, uint16_t port);

  // Listens, on `handed` when it is a socket listening where this door
  // should; false with `why`.
  bool open(std::string& why, UniqueFd handed = {});
  int listening_socket() const { return listener_.get(); }
  // Accepts who has come, answers or hands over whoever has said enough.
  void serve(const Handover& handover);
  Kind kind() const { return kind_; }
  const std::string& own_host() const { return own_hosts_.front(); }  // ADDR:PORT
  // Whether someone at the door is still to be answered (then serve() soon).
  bool busy() const { return !waiting_.empty(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    UniqueFd socket;
    std::string from;
    Clock::time_point deadline;
  };
  // True when `waiting` is done with (handed over or answered and closed).
  bool look_at(Waiting& waiting, const Handover& handover);
  bool look_at_vnc(Waiting& waiting, const std::string& first_bytes, const Handover& handover);
  bool look_at_web(Waiting& waiting, const std::string& request, const Handover& handover);
  void serve_file(int socket, const std::string& method, const std::string& target);
  void refuse(const std::string& from, const std::string& reason);

  const Kind kind_;
  const std::string address_;
  const uint16_t port_;
  std::vector<std::string> own_hosts_;  // Host header values naming this door
  UniqueFd listener_;
  std::vector<Waiting> waiting_;
  BurstLimiter refusals_;
};

}  // namespace zel::host

#endif
