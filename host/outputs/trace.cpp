#include "trace.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>

#include "log.h"
#include "output.h"
#include "output_files.h"
#include "utf8_text.h"

namespace zel::host {

namespace {

// Beyond this many unwritten events (about 4 MiB) or records of names, new
// ones are counted and dropped: a stalled disk costs the trace, not memory.
constexpr size_t kMaxPendingEvents = 1 << 16;
constexpr size_t kMaxPendingNames = 4096;

int this_thread_id() {
  thread_local const int id = static_cast<int>(syscall(SYS_gettid));
  return id;
}

// A host thread's track is named when its first event comes: a thread that
// records none (a serving thread: its spans go on the guests' tracks)
// leaves no empty track behind.
struct ThreadTrack {
  const Tracer* tracer = nullptr;
  std::string name;
  bool named = false;
};
thread_local ThreadTrack this_track;

// A process's arguments (its command line but the program), joined by
// spaces and cut at `most` bytes: what tells apart processes of one program.
std::string arguments_of(pid_t pid, size_t most) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  char head[1024];
  file.read(head, sizeof head);  // a guest's arguments may be long; the start says enough
  const std::string line(head, static_cast<size_t>(file.gcount()));
  const size_t program_end = line.find('\0');
  if (program_end == std::string::npos) return "";
  std::string arguments = line.substr(program_end + 1);
  while (!arguments.empty() && arguments.back() == '\0') arguments.pop_back();
  for (char& c : arguments)
    if (c == '\0') c = ' ';
  if (arguments.size() > most) arguments = arguments.substr(0, most) + "...";
  return arguments;
}

// JSON string contents from bytes a guest chose: quotes, backslashes and
// control characters escaped, and every byte that is not part of a UTF-8
// sequence replaced (U+FFFD), so that any strict reader takes the file.
std::string json_escaped(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const size_t length = utf8_sequence(text, at);
    if (length == 0) {
      out += "\\ufffd";
      ++at;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++at;
    } else if (c < 0x20 || c == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      out += code;
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

std::string metadata(const char* what, int pid, int tid, const std::string& name) {
  char head[128];
  std::snprintf(head, sizeof head, "{\"ph\":\"M\",\"name\":\"%s\",\"pid\":%d,\"tid\":%d,", what, pid, tid);
  return head + std::string("\"args\":{\"name\":\"") + json_escaped(name) + "\"}}";
}

}  // namespace

std::unique_ptr<Tracer> Tracer::create(const std::string& path, std::string& why) {
  UniqueFd fd = open_output_file(path, why);
  if (!fd) return nullptr;
  std::FILE* file = fdopen(fd.get(), "w");
  if (file == nullptr) {
    why = path + ": " + std::strerror(errno);
    return nullptr;
  }
  (void)fd.release();  // the stream's now
  return std::unique_ptr<Tracer>(new Tracer(path, file));
}

Tracer::Tracer(std::string path, std::FILE* file)
    : path_(std::move(path)), file_(file), host_pid_(getpid()) {
  std::fputs("[\n", file_);
  record_metadata(metadata("process_name", host_pid_, host_pid_, "zel-host"));
  writer_ = std::thread([this] { write_loop(); });
}

Tracer::~Tracer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  if (!failed_) std::fputs("\n]\n", file_);
  std::fclose(file_);
}

int64_t Tracer::now_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

void Tracer::name_this_thread(const char* name) { this_track = {this, name, false}; }

void Tracer::name_this_track_once() {
  if (this_track.tracer != this || this_track.named) return;
  this_track.named = true;
  record_metadata(metadata("thread_name", host_pid_, this_thread_id(), this_track.name));
}

// By its program and arguments: the processes of one program (a compositor
// and its clients) are told apart by the role their arguments give.
void Tracer::name_guest(pid_t pid) {
  std::string name = "guest";
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  if (std::string read; std::getline(comm, read) && !read.empty()) name = read;
  if (const std::string arguments = arguments_of(pid, 120); !arguments.empty()) name += " " + arguments;
  name += " (pid " + std::to_string(pid) + ")";
  record_metadata(metadata("process_name", pid, pid, name));
  record_metadata(metadata("thread_name", pid, pid, "messages handled by the host"));
}

void Tracer::guest_span(pid_t pid, const char* name, int64_t start_us, int64_t duration_us,
                        uint64_t bytes) {
  record({name, "guest", 'X', pid, pid, start_us, duration_us, bytes != 0 ? "bytes" : nullptr, bytes,
          nullptr});
}

void Tracer::host_span(const char* name, int64_t start_us, int64_t duration_us, uint64_t frame) {
  name_this_track_once();
  record({name, "host", 'X', host_pid_, this_thread_id(), start_us, duration_us,
          frame != 0 ? "frame" : nullptr, frame, nullptr});
}

void Tracer::dropped(const char* output) {
  name_this_track_once();
  record({"drop", "host", 'i', host_pid_, this_thread_id(), now_us(), 0, nullptr, 0, output});
}

uint64_t Tracer::lost_events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lost_;
}

void Tracer::record(const Event& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (events_.size() >= kMaxPendingEvents) {
    ++lost_;
    return;
  }
  events_.push_back(event);
}

void Tracer::record_metadata(std::string json) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (metadata_.size() >= kMaxPendingNames) {
    ++lost_;
    return;
  }
  metadata_.push_back(std::move(json));
}

void Tracer::write_loop() {
  yield_to_guests();
  std::vector<Event> events;
  std::vector<std::string> metadata;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; });
    events.swap(events_);
    metadata.swap(metadata_);
    const bool last = stopping_;
    lock.unlock();
    write_pending(events, metadata);
    if (last) return;
    lock.lock();
  }
}

void Tracer::write_pending(std::vector<Event>& events, std::vector<std::string>& metadata) {
  if (failed_) {
    events.clear();
    metadata.clear();
    return;
  }
  for (const std::string& line : metadata) {
    std::fputs(first_ ? "" : ",\n", file_);
    std::fputs(line.c_str(), file_);
    first_ = false;
  }
  for (const Event& e : events) {
    std::fprintf(file_, "%s{\"ph\":\"%c\",\"cat\":\"%s\",\"name\":\"%s\",\"pid\":%d,\"tid\":%d,\"ts\":%" PRId64,
                 first_ ? "" : ",\n", e.phase, e.category, e.name, e.pid, e.tid, e.start_us);
    if (e.phase == 'X') std::fprintf(file_, ",\"dur\":%" PRId64, e.duration_us);
    if (e.phase == 'i') std::fputs(",\"s\":\"t\"", file_);
    if (e.arg_name != nullptr)
      std::fprintf(file_, ",\"args\":{\"%s\":%" PRIu64 "}", e.arg_name, e.arg);
    else if (e.text_arg != nullptr)
      std::fprintf(file_, ",\"args\":{\"output\":\"%s\"}", e.text_arg);
    std::fputc('}', file_);
    first_ = false;
  }
  if (std::fflush(file_) != 0 || std::ferror(file_)) {
    // Dropped, not retried: the file is cut anyway, and nothing waits on it.
    failed_ = true;
    log_line("timeline %s dropped: cannot write to it (%s)", path_.c_str(), std::strerror(errno));
  }
  events.clear();
  metadata.clear();
}

}  // namespace zel::host
