#include "serving_threads.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zel::host {

namespace {

// The wake descriptor's mark: no item lives at this address.
void* const kWakeMark = nullptr;

epoll_event event_for(void* item, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = item;
  return event;
}

}  // namespace

unsigned ServingThreads::default_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

bool ServingThreads::start(unsigned count, Callbacks callbacks) {
  callbacks_ = std::move(callbacks);
  for (unsigned i = 0; i < count; ++i) {
    auto thread = std::make_unique<Thread>();
    thread->epoll = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
    thread->wake = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event event = event_for(kWakeMark, EPOLLIN);
    if (!thread->epoll || !thread->wake ||
        epoll_ctl(thread->epoll.get(), EPOLL_CTL_ADD, thread->wake.get(), &event) != 0) {
      threads_.clear();
      return false;
    }
    threads_.push_back(std::move(thread));
  }
  for (size_t i = 0; i < threads_.size(); ++i)
    threads_[i]->thread = std::thread([this, i] { run(static_cast<int>(i)); });
  return true;
}

void ServingThreads::stop() {
  for (auto& thread : threads_) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(thread->wake.get(), &one, sizeof one);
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

bool ServingThreads::add(int thread, void* item, int socket, uint32_t events) {
  epoll_event event = event_for(item, events);
  if (epoll_ctl(threads_[thread]->epoll.get(), EPOLL_CTL_ADD, socket, &event) != 0) return false;
  threads_[thread]->items.fetch_add(1);
  return true;
}

void ServingThreads::watch(int thread, void* item, int socket, uint32_t events) {
  epoll_event event = event_for(item, events);
  epoll_ctl(threads_[thread]->epoll.get(), EPOLL_CTL_MOD, socket, &event);
}

void ServingThreads::unwatch(int thread, int socket) {
  epoll_ctl(threads_[thread]->epoll.get(), EPOLL_CTL_DEL, socket, nullptr);
}

void ServingThreads::rewatch(int thread, void* item, int socket, uint32_t events) {
  epoll_event event = event_for(item, events);
  epoll_ctl(threads_[thread]->epoll.get(), EPOLL_CTL_ADD, socket, &event);
}

void ServingThreads::remove(int thread, int socket) {
  epoll_ctl(threads_[thread]->epoll.get(), EPOLL_CTL_DEL, socket, nullptr);
  threads_[thread]->items.fetch_sub(1);
}

void ServingThreads::run(int index) {
  Thread& thread = *threads_[index];
  if (callbacks_.started) callbacks_.started(index);
  epoll_event events[64];
  for (;;) {
    const int ready = epoll_wait(thread.epoll.get(), events, 64, callbacks_.timeout_ms(index));
    if (ready < 0 && errno != EINTR) return;
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.ptr == kWakeMark) return;
      callbacks_.ready(index, events[i].data.ptr, events[i].events);
    }
    callbacks_.after_wait(index);
  }
}

}  // namespace zel::host
