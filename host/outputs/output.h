// One frame output (a PNG writer, the window, the VNC display, the
// recording) and the thread it runs on. The pipeline offers it frames; the
// output's thread takes the newest and counts the ones it never got to, so
// that a slow output loses frames instead of holding anything up.
#ifndef ZEL_HOST_OUTPUTS_OUTPUT_H
#define ZEL_HOST_OUTPUTS_OUTPUT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "frame.h"
#include "viewer_door.h"

namespace zel::host {

class Tracer;

// A display with no size yet (--display auto: the first guest's screen
// gives it one) is shown black at this size until its first frame, which
// the window and the VNC display then take the size of.
inline constexpr int32_t kUnsizedDisplayWidth = 640, kUnsizedDisplayHeight = 360;

struct OutputFrame {
  std::shared_ptr<const Frame> frame;  // null until a frame has been presented
  uint64_t number = 0;                 // the presented frame's number
  uint64_t tick = 0;                   // the refresh tick it is shown at (live outputs)
  uint32_t guests = 0;                 // connected guests when it was handed over
};

class Output {
 public:
  virtual ~Output() = default;
  virtual const char* name() const = 0;
  // The name of the span of one show() in the timeline ("encode", ...).
  virtual const char* show_span() const = 0;
  // Paced by the refresh clock: offered a frame on every tick.
  virtual bool live() const = 0;
  // On the output's thread, before any frame; false (with `why`) stops the host's start.
  virtual bool open(std::string& why) = 0;
  virtual void show(const OutputFrame& frame) = 0;
  // Between frames, at least every idle_interval().
  virtual void idle() {}
  virtual std::chrono::milliseconds idle_interval() const { return std::chrono::milliseconds(200); }
  // On the output's thread, after the last frame.
  virtual void close() {}
  // From another thread, when the host stops: whatever the output's thread
  // may be waiting on (a peer that stopped reading) is to give up now.
  virtual void interrupt() {}
  // From another thread (SIGUSR2): an output its user closed (the window)
  // opens again on its own thread's next turn.
  virtual void reopen() {}
  // From another thread, for the host that replaces this one (--replace):
  // the listening sockets the output's viewers come in by, which it stops
  // using.
  virtual void hand_over_doors(DoorSockets&) {}
  virtual void take_doors_back() {}
};

// Lowers the calling thread's priority (nice 10), so that on a busy machine
// the serving thread and the guests get the processor before any output;
// threads it starts later (an encoder's) inherit it.
void yield_to_guests();

class OutputThread {
 public:
  OutputThread(std::unique_ptr<Output> output, Tracer* tracer);
  ~OutputThread();
  OutputThread(const OutputThread&) = delete;
  OutputThread& operator=(const OutputThread&) = delete;

  // Starts the thread and waits until the output has opened; false with `why`.
  bool start(std::string& why);
  // Replaces a pending frame (counted as dropped) with `frame`. Never waits
  // for the output's work.
  void offer(OutputFrame frame);
  // Tells the thread to show the pending frame and close the output.
  void request_stop();
  // request_stop(), then joins the thread.
  void finish();
  void reopen() {
    if (thread_.joinable()) output_->reopen();
  }
  void hand_over_doors(DoorSockets& doors) {
    if (thread_.joinable()) output_->hand_over_doors(doors);
  }
  void take_doors_back() {
    if (thread_.joinable()) output_->take_doors_back();
  }

  const Output& output() const { return *output_; }
  uint64_t dropped() const;

 private:
  void run();

  std::unique_ptr<Output> output_;
  Tracer* tracer_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<OutputFrame> pending_;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  // Start-up handshake: the output's open() result.
  bool opened_ = false;
  bool open_done_ = false;
  std::string open_error_;
};

}  // namespace zel::host

#endif
