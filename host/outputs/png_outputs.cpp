/*
 * Turns the frames handed to it into PNG files through write_png, in two ways behind the same
 * Output interface. One rewrites a single path at each show, so the latest picture replaces the
 * one before; the other writes a file named by frame number and keeps totals that close reports.
 * Both test the destination in open and pass back the reason for a refusal. A failed snapshot
 * leaves the next show free to try again, while the folder stops at its first failure.
 */
#include "png_outputs.h"

#include <cstdio>

#include "log.h"
#include "output_files.h"
#include "png_writer.h"

namespace zel::host {

namespace {

class SnapshotOutput final : public Output {
 public:
  explicit SnapshotOutput(std::string path) : path_(std::move(path)) {}
  const char* name() const override { return "snapshot"; }
  const char* show_span() const override { return "write PNG"; }
  bool live() const override { return false; }
  // Checked now, not when the frame is written at exit.
  bool open(std::string& why) override {
    const size_t slash = path_.rfind('/');
    // "a.png" gives ".", "/a.png" gives "/" (cutting at 0 would leave an empty name), and
    // "out/a.png" gives "out".
    const std::string folder =
        slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    return writable_folder(folder, why) && check_output_path(path_, why);
  }
  void show(const OutputFrame& frame) override {
    std::string why;
    if (frame.frame == nullptr)
      log_line("snapshot not written: no frame has been presented");
    else if (write_png(path_, *frame.frame, why))
      log_line("latest frame written to %s", path_.c_str());
    else
      log_line("snapshot not written: %s", why.c_str());
  }

 private:
  std::string path_;
};

class FramesOutput final : public Output {
 public:
  explicit FramesOutput(std::string directory) : directory_(std::move(directory)) {}
  const char* name() const override { return "frames folder"; }
  const char* show_span() const override { return "write PNG"; }
  bool live() const override { return false; }
  bool open(std::string& why) override {
    return prepare_output_folder(directory_, why) && writable_folder(directory_, why);
  }
  void show(const OutputFrame& frame) override {
    // A show without a frame counts neither as written nor as failed.
    if (frame.frame == nullptr) return;
    // The first frame that cannot be written ends the output (a full disk
    // would fail every one after it too); what is not written is counted.
    if (dropped_) {
      ++failed_;
      return;
    }
    // The longest name just fits: 7 characters of "/frame-", up to 20 digits, 4 of ".png" and the
    // final null make 32. Six digits is a minimum, so frame 42 becomes "/frame-000042.png".
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%06llu.png", static_cast<unsigned long long>(frame.number));
    std::string why;
    if (write_png(directory_ + name, *frame.frame, why)) {
      ++written_;
      return;
    }
    ++failed_;
    dropped_ = true;
    log_line("frames folder %s dropped: frame %s not written: %s", directory_.c_str(), name + 1,
             why.c_str());
  }
  void close() override {
    log_line("frames folder %s: %llu files written, %llu not written", directory_.c_str(),
             static_cast<unsigned long long>(written_), static_cast<unsigned long long>(failed_));
  }

 private:
  std::string directory_;
  bool dropped_ = false;
  uint64_t written_ = 0, failed_ = 0;
};

}  // namespace

std::unique_ptr<Output> make_snapshot_output(const std::string& path) {
  return std::make_unique<SnapshotOutput>(path);
}

std::unique_ptr<Output> make_frames_output(const std::string& directory) {
  return std::make_unique<FramesOutput>(directory);
}

}  // namespace zel::host
