#include "png_outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "png_writer.h"

namespace zel::host {

namespace {

bool writable_folder(const std::string& folder, std::string& why) {
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) {
    why = folder + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    why = folder + " is not a folder";
    return false;
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    why = "cannot write into " + folder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

class SnapshotOutput final : public Output {
 public:
  explicit SnapshotOutput(std::string path) : path_(std::move(path)) {}
  const char* name() const override { return "snapshot"; }
  const char* show_span() const override { return "write PNG"; }
  bool live() const override { return false; }
  // Checked now, not when the frame is written at exit.
  bool open(std::string& why) override {
    const size_t slash = path_.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    return writable_folder(folder, why);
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
    if (mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
      why = "cannot create " + directory_ + ": " + std::strerror(errno);
      return false;
    }
    return writable_folder(directory_, why);
  }
  // A folder that stops taking files is said once, not at every frame.
  void show(const OutputFrame& frame) override {
    if (frame.frame == nullptr) return;
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%06llu.png", static_cast<unsigned long long>(frame.number));
    std::string why;
    if (write_png(directory_ + name, *frame.frame, why)) {
      ++written_;
    } else if (failed_++ == 0) {
      log_line("frame %s not written: %s (further failures are counted)", name + 1, why.c_str());
    }
  }
  void close() override {
    log_line("frames folder %s: %llu files written, %llu not written", directory_.c_str(),
             static_cast<unsigned long long>(written_), static_cast<unsigned long long>(failed_));
  }

 private:
  std::string directory_;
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
