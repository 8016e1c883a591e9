/*
 * Carries the host's stderr through a pipe in two phases. wait_until_listening() first collects
 * lines on the caller's thread; then either reason() picks one to explain a failed start, or
 * pass_through() writes them out and leaves the read end to a thread that copies and scans the
 * rest. This process must close its copy of the write end once the host has one, or the log never
 * ends and finish() blocks.
 */
#include "host_log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log_time.h"
#include "runtime.h"

namespace demo {

namespace {

void write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

constexpr char kHostPrefix[] = "zel-host: ";

// The host's words, without the time and name it begins a line with.
std::string words_of(const std::string& line) {
  const std::string_view text = zel::without_log_time(line);
  return std::string(text.rfind(kHostPrefix, 0) == 0 ? text.substr(sizeof kHostPrefix - 1) : text);
}

}  // namespace

// The relay reads until the log ends, so the write end is closed first, then the thread is joined,
// and the descriptor it reads goes last.
HostLog::~HostLog() {
  close_host_end();
  finish();
  if (read_end_ >= 0) close(read_end_);
}

bool HostLog::open() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end_ = ends[0];
  write_end_ = ends[1];
  return true;
}

void HostLog::close_host_end() {
  if (write_end_ >= 0) close(write_end_);
  write_end_ = -1;
}

bool HostLog::wait_until_listening(double seconds) {
  const double end = now_seconds() + seconds;
  for (;;) {
    // Lines already read are taken first; the search stops at the listening line and leaves what
    // follows it in partial_ for pass_through().
    for (size_t newline; (newline = partial_.find('\n')) != std::string::npos;) {
      held_.push_back(partial_.substr(0, newline));
      partial_.erase(0, newline + 1);
      if (words_of(held_.back()).rfind("listening on ", 0) == 0) return true;
    }
    const double left = end - now_seconds();
    if (left <= 0 || stop_requested()) return false;
    pollfd ready{read_end_, POLLIN, 0};
    // Rounded up: with 0.4 ms left the cast gives 0, and the added 1 keeps poll from returning at
    // once in a busy loop.
    if (poll(&ready, 1, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR) return false;
    if (ready.revents == 0) continue;
    char chunk[4096];
    const ssize_t got = read(read_end_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A last line without a newline is kept too, so reason() can quote it.
      if (!partial_.empty()) held_.push_back(partial_);
      partial_.clear();
      return false;
    }
    partial_.append(chunk, static_cast<size_t>(got));
  }
}

std::string HostLog::reason(int exit_status) const {
  if (held_.empty()) return "it ended with status " + std::to_string(exit_status);
  return words_of(exit_status == 2 ? held_.front() : held_.back());
}

void HostLog::pass_through() {
  std::string held;
  for (const std::string& line : held_) held += line + "\n";
  held_.clear();
  write_all(2, held + partial_);
  partial_.clear();
  relay_ = std::thread([this] {
    char chunk[4096];
    std::string line;
    for (;;) {
      const ssize_t got = read(read_end_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      write_all(2, std::string(chunk, static_cast<size_t>(got)));
      // A chunk can end in mid-line, so `line` carries the start over to the next read.
      for (ssize_t i = 0; i < got; ++i) {
        if (chunk[i] != '\n') {
          line += chunk[i];
          continue;
        }
        long frames = 0;
        const std::string words = words_of(line);
        if (std::sscanf(words.c_str(), "status: frames %ld", &frames) == 1) frames_presented_ = frames;
        if (words == "window closed; stopping") window_closed_ = true;
        if (words == "stopping: the last guest has left") left_idle_ = true;
        line.clear();
      }
    }
  });
}

void HostLog::finish() {
  if (relay_.joinable()) relay_.join();
}

}  // namespace demo
