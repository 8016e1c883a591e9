// Whether a host listens on the guests' socket, as a connection of its own
// sees it: the host's end closes when the host goes, and a new connection
// is greeted as soon as a host listens again. For a demo on a host it did
// not start, which can go away and come back under it.
#ifndef TOOLS_ZEL_DEMO_HOST_WATCH_H
#define TOOLS_ZEL_DEMO_HOST_WATCH_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace demo {

class HostWatch {
 public:
  // Watches the host at `socket` until the object goes.
  explicit HostWatch(std::string socket);
  ~HostWatch();
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  // Until the watch first finds out otherwise, the host is taken to be up.
  bool host_up() const { return up_.load(std::memory_order_relaxed); }
  // Times the host went away, and for how long in all (an outage still
  // running counts up to now).
  int outages() const;
  double away_seconds() const;

 private:
  void run();
  // A connection to the host, greeted; -1 when no host answers.
  int connect_and_greet() const;

  const std::string socket_;
  std::atomic<bool> up_{true};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  int outages_ = 0;
  double away_ = 0;
  double away_since_ = -1;  // -1: not away
  std::thread thread_;
};

}  // namespace demo

#endif
