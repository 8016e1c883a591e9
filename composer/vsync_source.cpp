#include "vsync_source.h"

#include <time.h>

#include <cerrno>

namespace zel::composer {

namespace {

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

timespec to_timespec(int64_t ns) {
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

int VsyncSource::start(int64_t period_ns, Callback callback, void* context) {
  if (started_ || period_ns <= 0) return -EINVAL;
  period_ns_ = period_ns;
  callback_ = callback;
  context_ = context;
  origin_ns_ = monotonic_ns();
  // Waits time out on the monotonic clock, which the refreshes follow.
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&changed_, &attributes);
  pthread_condattr_destroy(&attributes);
  const int error = pthread_create(&thread_, nullptr, run, this);
  if (error != 0) {
    pthread_cond_destroy(&changed_);
    return -error;
  }
  started_ = true;
  return 0;
}

void VsyncSource::stop() {
  if (!started_) return;
  started_ = false;
  pthread_mutex_lock(&mutex_);
  stopping_ = true;
  pthread_cond_broadcast(&changed_);
  pthread_mutex_unlock(&mutex_);
  pthread_join(thread_, nullptr);
  pthread_cond_destroy(&changed_);
}

void VsyncSource::enable(bool enabled) {
  pthread_mutex_lock(&mutex_);
  enabled_ = enabled;
  pthread_cond_broadcast(&changed_);
  pthread_mutex_unlock(&mutex_);
}

void* VsyncSource::run(void* self) {
  static_cast<VsyncSource*>(self)->serve();
  return nullptr;
}

void VsyncSource::serve() {
  int64_t last_delivered = 0;
  pthread_mutex_lock(&mutex_);
  while (!stopping_) {
    if (!enabled_) {
      pthread_cond_wait(&changed_, &mutex_);
      continue;
    }
    // The next refresh on the grid after both now and the last one delivered.
    const int64_t now = monotonic_ns();
    int64_t next = origin_ns_ + ((now - origin_ns_) / period_ns_ + 1) * period_ns_;
    if (next <= last_delivered) next = last_delivered + period_ns_;
    // Woken early by a change, the loop decides afresh.
    const timespec wake = to_timespec(next);
    if (pthread_cond_timedwait(&changed_, &mutex_, &wake) != ETIMEDOUT) continue;
    if (stopping_ || !enabled_) continue;
    last_delivered = next;
    // Called unlocked: the callback may turn events off itself.
    pthread_mutex_unlock(&mutex_);
    callback_(context_, next);
    pthread_mutex_lock(&mutex_);
  }
  pthread_mutex_unlock(&mutex_);
}

}  // namespace zel::composer
