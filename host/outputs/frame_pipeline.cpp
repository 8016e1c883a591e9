/*
 * Takes presented buffers from the serving thread and turns them into shared frames for a set of
 * output threads. present() only stores the newest picture under mutex_; run(), on its own thread,
 * wakes on a refresh tick or a flag, copies the shared state, then converts and offers with the
 * lock released. start() must come before the first present(), because it fixes the list of
 * outputs that both threads later read without a lock. finish() goes in the opposite order:
 * pipeline thread, then outputs, then the tracer they all point to.
 */
#include "frame_pipeline.h"

#include <chrono>

#include "png_outputs.h"
#include "recording_output.h"
#include "vnc_output.h"
#include "window_output.h"

namespace zel::host {

namespace {
using Clock = std::chrono::steady_clock;
}

// The options are kept by reference, so they must outlive the pipeline.
FramePipeline::FramePipeline(const OutputOptions& options, int32_t display_width,
                             int32_t display_height)
    : options_(options), display_width_(display_width), display_height_(display_height) {}

FramePipeline::~FramePipeline() { finish(); }

// The tracer is made first because each OutputThread takes its raw pointer. After a failure the
// outputs already started keep running until finish() or the destructor stops them.
bool FramePipeline::start(std::string& why) {
  if (!options_.trace_path.empty() && !(tracer_ = Tracer::create(options_.trace_path, why)))
    return false;
  // The returned pointer stays valid as outputs_ grows, since the vector holds unique_ptrs and the
  // OutputThread itself never moves.
  auto add = [&](std::unique_ptr<Output> output) {
    outputs_.push_back(std::make_unique<OutputThread>(std::move(output), tracer_.get()));
    OutputThread* added = outputs_.back().get();
    if (added->output().live()) live_.push_back(added);
    return added;
  };
  if (!options_.snapshot_path.empty()) snapshot_ = add(make_snapshot_output(options_.snapshot_path));
  if (!options_.frames_dir.empty()) frames_ = add(make_frames_output(options_.frames_dir));
  if (options_.window) add(make_window_output(options_, display_width_, display_height_));
  // One output serves both VNC and the browser view. The handed-over doors are moved out here, so
  // adopt_doors() has an effect only before start().
  if (!options_.vnc_address.empty() || !options_.web_address.empty())
    add(make_vnc_output(options_, display_width_, display_height_, std::move(handed_doors_)));
  if (!options_.record_path.empty())
    add(make_recording_output(options_.record_path, options_.refresh_hz, display_width_, display_height_));
  for (auto& output : outputs_)
    if (!output->start(why)) return false;
  // Started last, so every output is open before the first frame is offered.
  if (!outputs_.empty()) thread_ = std::thread([this] { run(); });
  return true;
}

void FramePipeline::present(const Picture& shown, uint64_t number) {
  const int64_t start = tracer_ ? Tracer::now_us() : 0;
  if (outputs_.empty()) {
    if (tracer_) tracer_->host_span("present", start, 0, number);
    return;
  }
  bool due = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Sharing the mapping keeps the pixels alive until the pipeline thread has converted them or a
    // newer picture takes their place.
    pending_.pixels = shown.pixels;
    pending_.width = shown.width;
    pending_.height = shown.height;
    pending_.gl_format = shown.gl_format;
    pending_.gl_type = shown.gl_type;
    pending_.number = number;
    // With every_nth_frame at 3, frames 3, 6 and 9 are due. If 6 arrives before run() has taken 3,
    // only 6 is written and one loss is counted. Testing frames_ first also keeps a zero
    // every_nth_frame out of the modulo.
    if (frames_ != nullptr && number % options_.every_nth_frame == 0) {
      if (due_number_ != 0) ++due_overwritten_;
      due_number_ = number;
      due = true;
    }
  }
  // The live outputs take it on their next tick; only a due PNG wakes the pipeline.
  if (due) wake_.notify_one();
  if (tracer_) tracer_->host_span("present", start, Tracer::now_us() - start, number);
}

void FramePipeline::request_snapshot() {
  if (snapshot_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_wanted_ = true;
  }
  wake_.notify_one();
}

void FramePipeline::buffer_released(const HostBuffer& buffer) {
  if (outputs_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // If a newer picture has already replaced this buffer, nothing here holds it and no conversion
    // is needed.
    if (pending_.pixels == nullptr || pending_.pixels != buffer.pixels) return;
    release_wanted_ = true;
  }
  wake_.notify_one();
}

void FramePipeline::set_guests(uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  guests_ = count;
}

FramePipeline::Finished FramePipeline::finish() {
  Finished finished;
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    // Joined before the outputs are told to stop, because the last pass of run() still offers them
    // the final tick and the snapshot.
    thread_.join();
  }
  // All at once: one output slow to finish does not hold up the others'
  // last words (the recording's trailer).
  for (auto& output : outputs_) output->request_stop();
  for (auto& output : outputs_) {
    // Those already done return at once: the last one waited for is the
    // one that took longest.
    const auto began = Clock::now();
    output->finish();
    if (Clock::now() - began > std::chrono::milliseconds(1))
      finished.last = output->output().name();
  }
  if (tracer_ != nullptr) {
    const auto began = Clock::now();
    // Only now is no thread left that could write through the raw tracer pointers.
    tracer_.reset();
    if (Clock::now() - began > std::chrono::milliseconds(1)) finished.last = "timeline";
  }
  return finished;
}

uint64_t FramePipeline::dropped() const {
  uint64_t total = 0;
  for (const auto& output : outputs_) total += output->dropped();
  std::lock_guard<std::mutex> lock(mutex_);
  return total + due_overwritten_;
}

void FramePipeline::convert(const Source& source) {
  Span span(tracer_.get(), "convert", source.number);
  auto frame = std::make_shared<Frame>();
  // A new Frame is filled each time, as outputs may still be reading the previous one. When
  // conversion fails, current_ stays as it was, yet the number is still recorded below, so the
  // same picture is not tried again on every tick.
  if (convert_to_frame(source.pixels->data(), source.width, source.height, source.gl_format,
                       source.gl_type, *frame))
    current_ = std::move(frame);
  converted_number_ = source.number;
}

void FramePipeline::run() {
  yield_to_guests();
  if (tracer_) tracer_->name_this_thread("presentation");
  const Clock::duration period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / options_.refresh_hz;
  const Clock::time_point begin = Clock::now();
  Clock::time_point next_tick = begin + period;
  uint64_t last_tick = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A newly presented picture is deliberately not a reason to wake; it waits for the next tick
    // unless it is due.
    const auto woken = [this] {
      return stopping_ || due_number_ != 0 || snapshot_wanted_ || release_wanted_;
    };
    if (live_.empty()) wake_.wait(lock, woken);
    else wake_.wait_until(lock, next_tick, woken);
    // Copied under the lock so that conversion can run without it; the copy holds its own
    // reference to the pixels.
    const Source source = pending_;
    // Flags are cleared as they are read, so a request made while the lock is released is kept for
    // the next pass.
    const uint64_t due = std::exchange(due_number_, 0);
    const bool stopping = stopping_;
    const bool snapshot = std::exchange(snapshot_wanted_, false) || stopping;
    const uint32_t guests = guests_;
    const bool release = std::exchange(release_wanted_, false);
    lock.unlock();

    const Clock::time_point now = Clock::now();
    bool tick = false;
    uint64_t tick_number = last_tick;
    if (!live_.empty() && (now >= next_tick || stopping)) {
      // A late wake skips the ticks it missed: the recording keeps real time.
      tick_number = static_cast<uint64_t>((now - begin) / period);
      next_tick = begin + period * static_cast<Clock::rep>(tick_number + 1);
      // The number can repeat only when stopping cuts a period short: after tick 3 was offered, a
      // stop at 38 ms offers nothing more. A stop before the first tick still offers tick 0, so
      // live outputs get at least one frame.
      tick = tick_number != last_tick || last_tick == 0;
      last_tick = tick_number;
    }
    // An unchanged picture is converted once and then offered again on each tick. Number 0 counts
    // as already converted.
    if ((tick || due != 0 || snapshot || release) && source.pixels &&
        source.number != converted_number_)
      convert(source);
    if (release) {
      std::lock_guard<std::mutex> relock(mutex_);
      // present() may have stored another buffer during the conversion, and that one must be kept.
      if (pending_.pixels == source.pixels) pending_.pixels.reset();
    }
    OutputFrame frame{current_, converted_number_, tick_number, guests};
    if (tick)
      for (OutputThread* output : live_) output->offer(frame);
    if (due != 0 && frames_ != nullptr) {
      // The frames folder gets the number that was due; the converted number is put back for the
      // snapshot below.
      frame.number = due;
      frames_->offer(frame);
      frame.number = converted_number_;
    }
    if (snapshot && snapshot_ != nullptr) snapshot_->offer(frame);
    if (stopping) return;
    lock.lock();
  }
}

}  // namespace zel::host
