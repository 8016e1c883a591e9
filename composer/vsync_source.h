// Vsync events on a thread of their own: while enabled, one callback per
// display refresh, each with the refresh's CLOCK_MONOTONIC time in
// nanoseconds. Refreshes lie on one grid from the source's start, so the
// times strictly increase by whole periods; a refresh the thread slept
// through is skipped, not delivered late.
#ifndef ZEL_COMPOSER_VSYNC_SOURCE_H
#define ZEL_COMPOSER_VSYNC_SOURCE_H

#include <pthread.h>

#include <cstdint>

namespace zel::composer {

class VsyncSource {
 public:
  using Callback = void (*)(void* context, int64_t timestamp_ns);

  VsyncSource() = default;
  VsyncSource(const VsyncSource&) = delete;
  VsyncSource& operator=(const VsyncSource&) = delete;
  ~VsyncSource() { stop(); }

  // Stops the thread and waits for it: no callback runs afterwards. Once
  // only; later calls do nothing.
  void stop();

  // Starts the thread, disabled; a negative errno value when it cannot.
  [[nodiscard]] int start(int64_t period_ns, Callback callback, void* context);
  // Takes effect before the next refresh. Safe from any thread, the
  // callback's own included.
  void enable(bool enabled);

 private:
  static void* run(void* self);
  void serve();

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed_;
  pthread_t thread_{};
  bool started_ = false;
  bool enabled_ = false;
  bool stopping_ = false;
  int64_t period_ns_ = 0;
  int64_t origin_ns_ = 0;
  Callback callback_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace zel::composer

#endif
