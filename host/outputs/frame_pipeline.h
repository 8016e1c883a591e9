// The frame-output pipeline. A post hands the newest presented buffer over
// (a pointer and a lock, never a copy); a thread of the pipeline converts
// it, at most once per output frame, into the opaque RGB frame that every
// output shares, and offers that to each output's own thread. The live
// outputs (window, VNC, recording) are offered a frame on every tick of the
// refresh clock; the PNG outputs when a frame is due. Nothing the serving
// thread calls here waits on an output.
#ifndef ZEL_HOST_OUTPUTS_FRAME_PIPELINE_H
#define ZEL_HOST_OUTPUTS_FRAME_PIPELINE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buffer_store.h"
#include "frame_sink.h"
#include "output.h"
#include "output_options.h"
#include "trace.h"

namespace zel::host {

class FramePipeline final : public FrameSink {
 public:
  FramePipeline(const OutputOptions& options, int32_t display_width, int32_t display_height);
  ~FramePipeline() override;
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;

  // Opens the trace and every enabled output; false with `why` when one
  // cannot start. Doors handed over before by the host this one replaces
  // are taken instead of bound anew.
  bool start(std::string& why);
  void adopt_doors(DoorSockets doors) { handed_doors_ = std::move(doors); }
  // For the host that replaces this one: the doors' listening sockets,
  // which the outputs stop using.
  DoorSockets hand_over_doors() {
    DoorSockets doors;
    for (auto& output : outputs_) output->hand_over_doors(doors);
    return doors;
  }
  // That host failed to start: the doors are the outputs' again.
  void take_doors_back() {
    for (auto& output : outputs_) output->take_doors_back();
  }

  // From the serving thread: `shown` is presented as frame `number`.
  void present(const Picture& shown, uint64_t number) override;
  // From the serving thread: write the snapshot (when one is configured).
  void request_snapshot();
  // From the serving thread, before `buffer` leaves the store: a presented
  // buffer is converted one last time and its pixels let go.
  void buffer_released(const HostBuffer& buffer);
  void set_guests(uint32_t count);
  // From the serving thread: a closed window opens again.
  void reopen() {
    for (auto& output : outputs_) output->reopen();
  }
  // Writes the snapshot, lets every output finish (the recording gets its
  // trailer) and closes the trace. Waits for all of it, and says which
  // output it waited for last (null for none).
  struct Finished {
    const char* last = nullptr;
  };
  Finished finish();

  Tracer* tracer() const { return tracer_.get(); }
  // Frames the outputs could not keep up with, all outputs together.
  uint64_t dropped() const;
  bool has_outputs() const { return !outputs_.empty(); }

 private:
  struct Source {
    std::shared_ptr<const SharedMapping> pixels;
    int32_t width = 0, height = 0;
    uint32_t gl_format = 0, gl_type = 0;
    uint64_t number = 0;
  };
  void run();
  void convert(const Source& source);

  const OutputOptions& options_;
  const int32_t display_width_, display_height_;
  std::unique_ptr<Tracer> tracer_;
  std::vector<std::unique_ptr<OutputThread>> outputs_;
  OutputThread* snapshot_ = nullptr;
  OutputThread* frames_ = nullptr;
  std::vector<OutputThread*> live_;
  std::thread thread_;

  // Shared with the serving thread.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Source pending_;
  uint64_t due_number_ = 0;       // a frame due for the frames folder, 0 for none
  uint64_t due_overwritten_ = 0;  // due frames replaced before they were converted
  bool snapshot_wanted_ = false;
  bool release_wanted_ = false;   // pending_'s buffer has left the store
  bool stopping_ = false;
  DoorSockets handed_doors_;
  uint32_t guests_ = 0;

  // The pipeline thread's own.
  std::shared_ptr<const Frame> current_;
  uint64_t converted_number_ = 0;
};

}  // namespace zel::host

#endif
