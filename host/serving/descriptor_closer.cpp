// The thread that closes descriptors guests sent, off the serving threads.
#include "descriptor_closer.h"

#include <signal.h>
#include <sys/socket.h>

namespace zel::host {

DescriptorCloser::~DescriptorCloser() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (thread_.joinable()) thread_.detach();
}

void DescriptorCloser::discard(UniqueFd fd) {
  if (!fd) return;
  // A socket closes at once, whatever linger it was set to; other kinds of
  // descriptor that can make close wait are left to the closing thread.
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &length) == 0) {
    const linger at_once{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(fd));
    if (!thread_.joinable()) thread_ = std::thread(run, state_);
  }
  state_->wake.notify_one();
}

size_t DescriptorCloser::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size() + state_->closing;
}

void DescriptorCloser::run(std::shared_ptr<State> state) {
  // Signals stay with the serving thread's signal descriptor.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    if (state->queue.empty()) return;
    UniqueFd next = std::move(state->queue.front());
    state->queue.pop_front();
    state->closing = 1;
    lock.unlock();
    next.reset();
    lock.lock();
    state->closing = 0;
  }
}

}  // namespace zel::host
