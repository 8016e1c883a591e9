/*
 * Formats each line on the calling thread and leaves the writing to one detached thread, started
 * by the first line. Both sides share the queue and its flags under one mutex, which the writer
 * lets go while it writes. Flushing waits on the same state, so it belongs after the last line
 * that matters.
 */
#include "log.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "log_time.h"

namespace zel::host {

namespace {

constexpr size_t kMaxQueuedLines = 4096;

// The time, unless the journal stamps the lines, and the program's name;
// returns the bytes written.
size_t begin_line(char* line, size_t size) {
  static const bool stamps_time = !goes_to_journal(STDERR_FILENO);
  const size_t used = stamps_time ? format_log_time(line, size) : 0;
  const int name = std::snprintf(line + used, size - used, "zel-host: ");
  return used + (name > 0 ? static_cast<size_t>(name) : 0);
}

// A write may take only part of the line, hence the loop. An error other than an interruption
// gives up the rest of the line.
void write_all(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

// Never destroyed: lines may be logged while the process exits.
class Writer {
 public:
  static Writer& instance() {
    static Writer* writer = new Writer;
    return *writer;
  }

  void enqueue(std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kMaxQueuedLines) {
        ++dropped_;
        return;
      }
      // There is room again: the count goes in ahead of the new line, so that it stands where the
      // gap was.
      if (dropped_ != 0) {
        char start[64];
        const size_t used = begin_line(start, sizeof start);
        queue_.push_back(std::string(start, used) + std::to_string(dropped_) + " log lines dropped\n");
        dropped_ = 0;
      }
      queue_.push_back(std::move(line));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

  void flush() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: the last line may be popped but still on its way out, which
    // writing_ tells.
    drained_.wait_for(lock, std::chrono::seconds(2), [this] { return queue_.empty() && !writing_; });
  }

 private:
  void run() {
    // Signals for the process then go to its other threads, and a closed pipe on stderr makes
    // write fail instead of raising a deadly SIGPIPE.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      write_all(line);
      lock.lock();
      writing_ = false;
      if (queue_.empty()) drained_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  uint64_t dropped_ = 0;
  bool started_ = false;
  bool writing_ = false;
};

}  // namespace

void log_line(const char* format, ...) {
  // Formatting and queueing may change errno, which the caller may still want to read.
  const int saved = errno;
  char line[1024];
  const size_t used = begin_line(line, sizeof line);
  va_list args;
  va_start(args, format);
  const int text = std::vsnprintf(line + used, sizeof line - used - 1, format, args);
  va_end(args);
  size_t length = used + (text > 0 ? static_cast<size_t>(text) : 0);
  // vsnprintf returns the length the whole text would have had. With a prefix of 10 and a text of
  // 3000, 3010 becomes 1022, and the newline replaces the terminator there.
  if (length > sizeof line - 2) length = sizeof line - 2;
  line[length++] = '\n';
  Writer::instance().enqueue(std::string(line, length));
  errno = saved;
}

void flush_log() { Writer::instance().flush(); }

}  // namespace zel::host
