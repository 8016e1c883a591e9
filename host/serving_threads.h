// The threads that serve guest connections. Each has an epoll set of its
// own; a connection stays with the thread it was given to, so that its
// messages are handled one after another, in the order they came, while
// other connections are served beside it on the other threads.
#ifndef ZEL_HOST_SERVING_THREADS_H
#define ZEL_HOST_SERVING_THREADS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace zel::host {

class ServingThreads {
 public:
  // Called on a serving thread when connection `id` has something to read
  // or has hung up.
  using Serve = std::function<void(uint64_t id)>;

  ServingThreads() = default;
  ~ServingThreads() { stop(); }
  ServingThreads(const ServingThreads&) = delete;
  ServingThreads& operator=(const ServingThreads&) = delete;

  // How many serve by default: one per processor this process may run on.
  static unsigned default_count();

  // False (errno set) when a thread's epoll set cannot be made.
  bool start(unsigned count, Serve serve);
  // Ends and joins the threads; connections stay with their owner.
  void stop();

  // Gives connection `id` (reading `socket`) to the least loaded thread;
  // returns which, or -1 (errno set).
  int add(uint64_t id, int socket);
  // From any thread: `id` is not served until resumed (its messages wait,
  // in order), or ever again once removed.
  void pause(int thread, int socket);
  void resume(int thread, uint64_t id, int socket);
  void remove(int thread, int socket);

 private:
  struct Thread {
    UniqueFd epoll;
    UniqueFd wake;  // written to stop it
    std::atomic<uint32_t> connections{0};
    std::thread thread;
  };
  void run(Thread& thread);

  Serve serve_;
  std::vector<std::unique_ptr<Thread>> threads_;
};

}  // namespace zel::host

#endif
