// The threads that serve guest connections. Each waits on an epoll set of
// its own; a connection stays with the thread it was given to, so that its
// messages are handled one after another, in the order they came, while
// other connections are served beside it on the other threads.
#ifndef ZEL_HOST_SERVING_THREADS_H
#define ZEL_HOST_SERVING_THREADS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace zel::host {

class ServingThreads {
 public:
  struct Callbacks {
    // On thread `thread`: `item`'s socket has `events` (epoll's).
    std::function<void(int thread, void* item, uint32_t events)> ready;
    // How long thread `thread` may wait for events, in ms (-1: as long as it
    // takes), and what it does after each wait.
    std::function<int(int thread)> timeout_ms;
    std::function<void(int thread)> after_wait;
    // First thing on each thread.
    std::function<void(int thread)> started;
  };

  ServingThreads() = default;
  ~ServingThreads() { stop(); }
  ServingThreads(const ServingThreads&) = delete;
  ServingThreads& operator=(const ServingThreads&) = delete;

  // One per processor this process may run on.
  static unsigned default_count();

  // False (errno set) when a thread's epoll set cannot be made.
  bool start(unsigned count, Callbacks callbacks);
  // Ends and joins the threads. What they watched stays with its owner.
  void stop();
  bool running() const { return !threads_.empty(); }

  // The thread with the fewest items, for the next add().
  int least_loaded() const;
  // Gives `item` (reading `socket`) to thread `thread`; false (errno set)
  // when it cannot be watched.
  bool add(int thread, void* item, int socket, uint32_t events);
  // From its thread: what `socket` is watched for.
  void watch(int thread, void* item, int socket, uint32_t events);
  // From any thread: `socket` is not watched until watched again (add it
  // back with rewatch), or ever again once removed.
  void unwatch(int thread, int socket);
  void rewatch(int thread, void* item, int socket, uint32_t events);
  void remove(int thread, int socket);

 private:
  struct Thread {
    UniqueFd epoll;
    UniqueFd wake;  // written to stop it
    std::atomic<uint32_t> items{0};
    std::thread thread;
  };
  void run(int index);

  Callbacks callbacks_;
  std::vector<std::unique_ptr<Thread>> threads_;
};

}  // namespace zel::host

#endif
