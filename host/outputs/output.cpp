/*
 * Runs one output on its own thread, with a single-frame slot between it and the pipeline. start()
 * blocks until run() reports the result of open(); after that offer() fills the slot and run()
 * empties it, calling show() and idle() without holding the mutex.
 */
#include "output.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "trace.h"

namespace zel::host {

void yield_to_guests() {
  // The nice value belongs to each thread on Linux.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
}

OutputThread::OutputThread(std::unique_ptr<Output> output, Tracer* tracer)
    : output_(std::move(output)), tracer_(tracer) {}

OutputThread::~OutputThread() { finish(); }

bool OutputThread::start(std::string& why) {
  thread_ = std::thread([this] { run(); });
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [this] { return open_done_; });
  if (opened_) return true;
  why = std::string(output_->name()) + ": " + open_error_;
  lock.unlock();
  // Joining here leaves the thread unjoinable, so a later finish() does nothing.
  thread_.join();
  return false;
}

void OutputThread::offer(OutputFrame frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // If 5, 6 and 7 are offered while 4 is being shown, 7 is shown next and two are counted as
    // dropped.
    if (pending_) {
      ++dropped_;
      if (tracer_ != nullptr) tracer_->dropped(output_->name());
    }
    pending_ = std::move(frame);
  }
  wake_.notify_one();
}

uint64_t OutputThread::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void OutputThread::request_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) output_->interrupt();
}

void OutputThread::finish() {
  if (!thread_.joinable()) return;
  request_stop();
  thread_.join();
}

void OutputThread::run() {
  yield_to_guests();
  if (tracer_ != nullptr) tracer_->name_this_thread(output_->name());
  {
    std::string why;
    const bool opened = output_->open(why);
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = opened;
    open_error_ = why;
    open_done_ = true;
    wake_.notify_all();
    if (!opened) return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, output_->idle_interval(), [this] { return pending_ || stopping_; });
    // Tested before stopping_, so a frame still waiting at the stop is shown before close().
    if (pending_) {
      // Moving the frame out frees the slot, so offer() can store the next one during a slow
      // show().
      OutputFrame frame = std::move(*pending_);
      pending_.reset();
      lock.unlock();
      {
        Span span(tracer_, output_->show_span(), frame.number);
        output_->show(frame);
      }
      lock.lock();
      continue;
    }
    if (stopping_) break;
    lock.unlock();
    output_->idle();
    lock.lock();
  }
  lock.unlock();
  output_->close();
}

}  // namespace zel::host
