// The threads that serve connections: each polls its own, and one alone on
// its thread waits in its receive.
#include "serving_threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zel::host {

namespace {

void signal_wake(int wake) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake, &one, sizeof one);
}

// Sent to a thread waiting in a receive; its handler does nothing, and the
// receive returns with EINTR.
int interrupt_signal() { return SIGRTMIN; }
void on_interrupt(int) {}

}  // namespace

unsigned ServingThreads::default_count(unsigned connections) {
  cpu_set_t set;
  const unsigned processors = sched_getaffinity(0, sizeof set, &set) == 0
                                  ? static_cast<unsigned>(CPU_COUNT(&set))
                                  : std::thread::hardware_concurrency();
  return std::max({processors, connections, 1u});
}

bool ServingThreads::start(unsigned count, Callbacks callbacks) {
  callbacks_ = std::move(callbacks);
  stopping_ = false;
  struct sigaction action {};
  action.sa_handler = on_interrupt;  // without SA_RESTART: the receive returns
  sigemptyset(&action.sa_mask);
  if (sigaction(interrupt_signal(), &action, nullptr) != 0) return false;
  for (unsigned i = 0; i < count; ++i) {
    auto thread = std::make_unique<Thread>();
    thread->wake = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!thread->wake) {
      threads_.clear();
      return false;
    }
    thread->polled.push_back({thread->wake.get(), POLLIN, 0});
    thread->owners.push_back(nullptr);
    threads_.push_back(std::move(thread));
  }
  for (size_t i = 0; i < threads_.size(); ++i)
    threads_[i]->thread = std::thread([this, i] { run(static_cast<int>(i)); });
  return true;
}

void ServingThreads::stop() {
  stopping_ = true;
  for (auto& thread : threads_) {
    {
      std::lock_guard lock(thread->added_mutex);
      interrupt(*thread);
    }
    signal_wake(thread->wake.get());
  }
  for (auto& thread : threads_)
    if (thread->thread.joinable()) thread->thread.join();
  threads_.clear();
}

int ServingThreads::least_loaded() const {
  auto least = std::min_element(threads_.begin(), threads_.end(), [](const auto& a, const auto& b) {
    return a->items.load() < b->items.load();
  });
  return static_cast<int>(least - threads_.begin());
}

void ServingThreads::add(int thread, void* item, int socket, short events) {
  Thread& to = *threads_[thread];
  to.items.fetch_add(1);
  {
    std::lock_guard lock(to.added_mutex);
    to.added.push_back({socket, events, item});
    interrupt(to);
  }
  signal_wake(to.wake.get());
}

void ServingThreads::wake(int thread) { signal_wake(threads_[thread]->wake.get()); }

// A receive that has begun to wait ends with the signal; one about to begin
// finds the socket non-blocking. The socket is the thread's until received(),
// which holds the same lock, so it cannot be closed and its number reused
// meanwhile.
void ServingThreads::interrupt(Thread& thread) {
  if (thread.receiving < 0 || thread.interrupted) return;
  const int flags = fcntl(thread.receiving, F_GETFL);
  if (flags >= 0) fcntl(thread.receiving, F_SETFL, flags | O_NONBLOCK);
  thread.interrupted = true;
  pthread_kill(thread.thread.native_handle(), interrupt_signal());
}

bool ServingThreads::waiting_to_receive(int thread, int socket) {
  Thread& own = *threads_[thread];
  std::lock_guard lock(own.added_mutex);
  if (!own.added.empty() || stopping_.load()) return false;
  own.receiving = socket;
  return true;
}

void ServingThreads::received(int thread) {
  Thread& own = *threads_[thread];
  std::lock_guard lock(own.added_mutex);
  if (own.interrupted) {
    const int flags = fcntl(own.receiving, F_GETFL);
    if (flags >= 0) fcntl(own.receiving, F_SETFL, flags & ~O_NONBLOCK);
    own.interrupted = false;
  }
  own.receiving = -1;
}

size_t ServingThreads::find(const Thread& thread, int socket) {
  for (size_t i = 1; i < thread.polled.size(); ++i)
    if (thread.polled[i].fd == socket) return i;
  return 0;
}

void ServingThreads::watch(int thread, int socket, short events) {
  Thread& own = *threads_[thread];
  if (const size_t at = find(own, socket); at != 0) own.polled[at].events = events;
}

void ServingThreads::remove(int thread, int socket) {
  Thread& own = *threads_[thread];
  if (const size_t at = find(own, socket); at != 0) {
    own.polled[at].fd = -1;
    own.owners[at] = nullptr;
    own.items.fetch_sub(1);
  }
}

void ServingThreads::refresh(Thread& thread) {
  size_t kept = 1;
  for (size_t i = 1; i < thread.polled.size(); ++i) {
    if (thread.polled[i].fd < 0) continue;
    thread.polled[kept] = thread.polled[i];
    thread.owners[kept] = thread.owners[i];
    ++kept;
  }
  thread.polled.resize(kept);
  thread.owners.resize(kept);
  std::lock_guard lock(thread.added_mutex);
  for (const Watched& added : thread.added) {
    thread.polled.push_back({added.socket, added.events, 0});
    thread.owners.push_back(added.item);
  }
  thread.added.clear();
}

void ServingThreads::run(int index) {
  Thread& thread = *threads_[index];
  if (callbacks_.started) callbacks_.started(index);
  for (;;) {
    if (stopping_.load()) return;
    refresh(thread);
    if (thread.polled.size() == 2 && callbacks_.alone(index, thread.owners[1])) continue;
    // ppoll: a wait for a parked list's refresh ends at it, not at the next
    // whole millisecond.
    const std::chrono::microseconds wait = callbacks_.timeout(index);
    const timespec until{time_t(wait.count() / 1000000), long(wait.count() % 1000000) * 1000};
    const int ready =
        ppoll(thread.polled.data(), thread.polled.size(), wait.count() < 0 ? nullptr : &until, nullptr);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && thread.polled[0].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = read(thread.wake.get(), &count, sizeof count);
      if (stopping_.load()) return;
    }
    // A callback may remove its own entry (fd -1) but adds none, so the
    // entries stay where they are while this wait's results are handed out.
    for (size_t i = 1; i < thread.polled.size() && ready > 0; ++i) {
      const short events = thread.polled[i].revents;
      if (events != 0 && thread.polled[i].fd >= 0) callbacks_.ready(index, thread.owners[i], events);
    }
    callbacks_.after_wait(index);
  }
}

}  // namespace zel::host
