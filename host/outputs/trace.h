// The frame timeline (--trace FILE): a Chrome trace JSON file that trace
// viewers such as Perfetto open. Guest processes get a track each, named
// by their program and arguments, with a span for every message the host
// handled for them; the host's own threads (presentation, each output) get
// tracks of their own once they record something. Recording an event takes a lock and appends to memory; a
// thread of the tracer writes the file, so no traced thread waits on disk.
#ifndef ZEL_HOST_OUTPUTS_TRACE_H
#define ZEL_HOST_OUTPUTS_TRACE_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel::host {

class Tracer {
 public:
  // The tracer writing to `path`, or null with `why`.
  static std::unique_ptr<Tracer> create(const std::string& path, std::string& why);
  // Writes what is left and closes the JSON array, so the file is complete.
  ~Tracer();
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Microseconds on the clock every event uses.
  static int64_t now_us();

  // Names the calling thread's track in the host's process (from its
  // first event on: a thread with none has no track).
  void name_this_thread(const char* name);
  // Names a guest's track, from /proc/PID/comm and its arguments.
  void name_guest(pid_t pid);
  // A span on a guest's track: the host handling one of its messages.
  // `name` must be a string literal; `bytes` is shown when not 0.
  void guest_span(pid_t pid, const char* name, int64_t start_us, int64_t duration_us,
                  uint64_t bytes);
  // A span or an instant on the calling host thread's track.
  void host_span(const char* name, int64_t start_us, int64_t duration_us, uint64_t frame);
  // A frame an output never got to, on the calling thread's track.
  void dropped(const char* output);

  uint64_t lost_events() const;

 private:
  struct Event {
    const char* name;
    const char* category;
    char phase;
    int pid, tid;
    int64_t start_us, duration_us;
    const char* arg_name;  // null: no argument
    uint64_t arg;
    const char* text_arg;  // null, or shown as "output"
  };
  Tracer(std::string path, std::FILE* file);
  void record(const Event& event);
  void record_metadata(std::string json);
  void name_this_track_once();
  void write_loop();
  void write_pending(std::vector<Event>& events, std::vector<std::string>& metadata);

  const std::string path_;
  std::FILE* file_;
  const int host_pid_;
  bool first_ = true;
  bool failed_ = false;  // a write failed: the rest is dropped (the writer's own)
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Event> events_;
  std::vector<std::string> metadata_;
  uint64_t lost_ = 0;
  bool stopping_ = false;
  std::thread writer_;
};

// A span on the calling host thread's track, from construction to
// destruction; nothing when `tracer` is null.
class Span {
 public:
  Span(Tracer* tracer, const char* name, uint64_t frame = 0)
      : tracer_(tracer), name_(name), frame_(frame), start_(tracer ? Tracer::now_us() : 0) {}
  ~Span() {
    if (tracer_ != nullptr) tracer_->host_span(name_, start_, Tracer::now_us() - start_, frame_);
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  Tracer* tracer_;
  const char* name_;
  uint64_t frame_;
  int64_t start_;
};

}  // namespace zel::host

#endif
