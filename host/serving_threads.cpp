/*
 * Spreads guest connections over a fixed set of threads, each waiting on an epoll set of its own.
 * start() makes the epoll sets and wake events before it launches a thread, add() puts a socket
 * into the set with the fewest connections, and run() passes the id stored with each ready socket
 * to the serve callback. The thread index that add() returns is what pause(), resume() and
 * remove() need later. stop() wakes the threads through their eventfds, joins them and empties the
 * list, after which add() fails with ENOTCONN.
 */
#include "serving_threads.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace zel::host {

namespace {

// Shares the epoll data field with connection ids, so no connection may have the id with all 64
// bits set: run() would end its thread on it.
constexpr uint64_t kWakeToken = ~uint64_t{0};

}  // namespace

unsigned ServingThreads::default_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency() may return 0 when it cannot tell, hence the floor of one.
  return std::max(1u, std::thread::hardware_concurrency());
}

bool ServingThreads::start(unsigned count, Serve serve) {
  serve_ = std::move(serve);
  for (unsigned i = 0; i < count; ++i) {
    auto thread = std::make_unique<Thread>();
    thread->epoll = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
    thread->wake = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeToken;
    if (!thread->epoll || !thread->wake ||
        epoll_ctl(thread->epoll.get(), EPOLL_CTL_ADD, thread->wake.get(), &event) != 0) {
      stop();
      return false;
    }
    threads_.push_back(std::move(thread));
  }
  // Launched only once the list is complete, so a failure above leaves no running thread to join.
  for (auto& thread : threads_) thread->thread = std::thread([this, &t = *thread] { run(t); });
  return true;
}

void ServingThreads::stop() {
  for (auto& thread : threads_) {
    const uint64_t one = 1;
    // Nobody reads the eventfd, so it stays readable and the wake cannot be missed by a thread
    // still busy in the callback.
    if (thread->wake) [[maybe_unused]] ssize_t written = write(thread->wake.get(), &one, sizeof one);
  }
  for (auto& thread : threads_)
    if (thread->thread.joinable()) thread->thread.join();
  threads_.clear();
}

int ServingThreads::add(uint64_t id, int socket) {
  if (threads_.empty()) {
    errno = ENOTCONN;
    return -1;
  }
  auto least = std::min_element(threads_.begin(), threads_.end(), [](const auto& a, const auto& b) {
    return a->connections < b->connections;
  });
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = id;
  if (epoll_ctl((*least)->epoll.get(), EPOLL_CTL_ADD, socket, &event) != 0) return -1;
  // A paused connection stays counted, since pause() leaves this alone; only remove() takes it
  // off.
  ++(*least)->connections;
  return static_cast<int>(least - threads_.begin());
}

void ServingThreads::pause(int thread, int socket) {
  epoll_ctl(threads_[thread]->epoll.get(), EPOLL_CTL_DEL, socket, nullptr);
}

void ServingThreads::resume(int thread, uint64_t id, int socket) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = id;
  epoll_ctl(threads_[thread]->epoll.get(), EPOLL_CTL_ADD, socket, &event);
}

void ServingThreads::remove(int thread, int socket) {
  epoll_ctl(threads_[thread]->epoll.get(), EPOLL_CTL_DEL, socket, nullptr);
  --threads_[thread]->connections;
}

void ServingThreads::run(Thread& thread) {
  epoll_event events[64];
  for (;;) {
    const int ready = epoll_wait(thread.epoll.get(), events, 64, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == kWakeToken) return;
      serve_(events[i].data.u64);
    }
  }
}

}  // namespace zel::host
