// Closes descriptors on a thread of its own. A descriptor a guest sent can
// make close() wait (a socket set to linger, a file whose flush stalls);
// the serving thread hands such descriptors over here and never waits.
// Sockets are first set to close at once, so that a guest's sockets cannot
// hold the thread and keep the descriptors queued behind them open.
#ifndef ZEL_HOST_DESCRIPTOR_CLOSER_H
#define ZEL_HOST_DESCRIPTOR_CLOSER_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "unique_fd.h"

namespace zel::host {

class DescriptorCloser {
 public:
  DescriptorCloser() = default;
  // Lets the thread go: it closes what is still queued and ends.
  ~DescriptorCloser();
  DescriptorCloser(const DescriptorCloser&) = delete;
  DescriptorCloser& operator=(const DescriptorCloser&) = delete;

  // Takes `fd` and closes it later, on the closing thread (started on first use).
  void discard(UniqueFd fd);
  // Descriptors handed over and not yet closed.
  size_t pending() const;

 private:
  // Shared with the thread, which may outlive this object while a close
  // waits; it closes what is left and ends.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<UniqueFd> queue;
    size_t closing = 0;
    bool stopping = false;
  };
  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace zel::host

#endif
