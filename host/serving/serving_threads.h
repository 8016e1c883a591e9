// The threads that serve guest connections. A connection stays with the
// thread it was given to, so that its messages are handled one after
// another, in the order they came, while other connections are served beside
// it on the other threads.
//
// A thread that serves one connection waits in that connection's receive,
// as a blocking server does: one system call per message. A thread that
// serves several waits with poll() on its own connections rather than on an
// epoll set: poll's wait entries sit on a socket only while the thread
// sleeps, whereas an epoll set keeps one there for good, and every message a
// guest sends then takes the epoll set's locks on the guest's side, however
// busy the thread already is with that guest.
#ifndef ZEL_HOST_SERVING_THREADS_H
#define ZEL_HOST_SERVING_THREADS_H

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace zel::host {

class ServingThreads {
 public:
  struct Callbacks {
    // On thread `thread`: `item`'s socket has `events` (poll's revents).
    std::function<void(int thread, void* item, short events)> ready;
    // On thread `thread` when `item` is the only one it serves: serves it,
    // waiting in its receives (between waiting_to_receive() and received()),
    // until something else needs the thread; false at once when `item` needs
    // the thread's poll() instead.
    std::function<bool(int thread, void* item)> alone;
    // How long thread `thread` may wait for events (negative: as long as it
    // takes), and what it does after each wait.
    std::function<std::chrono::microseconds(int thread)> timeout;
    std::function<void(int thread)> after_wait;
    // First thing on each thread.
    std::function<void(int thread)> started;
  };

  ServingThreads() = default;
  ~ServingThreads() { stop(); }
  ServingThreads(const ServingThreads&) = delete;
  ServingThreads& operator=(const ServingThreads&) = delete;

  // One per connection for the first `connections`, and at least one per
  // processor this process may run on. A guest with a thread of its own
  // hands each request to it, and takes the answer back, on one processor;
  // guests that share a thread, once they outnumber the processors, are
  // woken on another processor about every other answer.
  static unsigned default_count(unsigned connections);

  // False (errno set) when a thread's wake descriptor cannot be made.
  bool start(unsigned count, Callbacks callbacks);
  // Ends and joins the threads. What they watched stays with its owner.
  void stop();
  bool running() const { return !threads_.empty(); }

  // The thread with the fewest items, for the next add().
  int least_loaded() const;
  // From any thread: gives `item` (reading `socket`) to thread `thread`,
  // which watches it for `events` (poll's) from its next wait on.
  void add(int thread, void* item, int socket, short events);
  // From any thread: thread `thread`'s poll() returns (now, or at once when
  // it next polls), so that it looks at its items again. A thread waiting
  // in a receive is not woken by it.
  void wake(int thread);
  // From its thread: what `socket` is watched for.
  void watch(int thread, int socket, short events);
  // From its thread: `socket` is not watched again.
  void remove(int thread, int socket);
  // From its thread, before a receive on `socket` that waits: false when the
  // thread must not wait now (an item was added, or the threads stop). From
  // then until received(), add() and stop() interrupt the receive, which then
  // fails with EINTR, or with EAGAIN if it had not begun to wait.
  bool waiting_to_receive(int thread, int socket);
  void received(int thread);

 private:
  struct Watched {
    int socket;
    short events;
    void* item;
  };
  struct Thread {
    UniqueFd wake;  // written when an item is added and to stop it
    std::mutex added_mutex;
    std::vector<Watched> added;  // handed in, taken by the thread before its next wait
    // Under added_mutex: the socket whose receive the thread waits in (-1:
    // none), and whether a wake has made it non-blocking meanwhile.
    int receiving = -1;
    bool interrupted = false;
    std::atomic<uint32_t> items{0};
    // The thread's own: what it polls (the wake descriptor first) and, at
    // the same index, for whom. A removed entry is left with fd -1, which
    // poll skips, until the next wait.
    std::vector<pollfd> polled;
    std::vector<void*> owners;
    std::thread thread;
  };
  void run(int index);
  // With the thread's added_mutex held: ends its wait in a receive, if any.
  static void interrupt(Thread& thread);
  // Before a wait: takes in what was added and drops what was removed.
  void refresh(Thread& thread);
  static size_t find(const Thread& thread, int socket);

  Callbacks callbacks_;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Thread>> threads_;
};

}  // namespace zel::host

#endif
