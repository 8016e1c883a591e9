#include "recording_output.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "output_files.h"

namespace zel::host {

namespace {

std::string av_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The muxer writes through the descriptor the host opened (output_files.h),
// never by the file's name.
constexpr int kIoBufferBytes = 64 * 1024;

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WrittenBytes = const uint8_t*;
#else
using WrittenBytes = uint8_t*;
#endif

int write_to_file(void* opaque, WrittenBytes bytes, int length) {
  const int fd = *static_cast<const int*>(opaque);
  for (int done = 0; done < length;) {
    const ssize_t wrote = write(fd, bytes + done, size_t(length - done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return AVERROR(wrote < 0 ? errno : EIO);
    done += int(wrote);
  }
  return length;
}

int64_t seek_in_file(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<const int*>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat info {};
    return fstat(fd, &info) == 0 ? int64_t{info.st_size} : AVERROR(errno);
  }
  const off_t at = lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : int64_t{at};
}

class RecordingOutput final : public Output {
 public:
  RecordingOutput(std::string path, uint32_t fps, int32_t width, int32_t height)
      : path_(std::move(path)), fps_(static_cast<int>(fps)),
        // 4:2:0 video needs even sides: an odd last column or row is left out.
        width_(width & ~1), height_(height & ~1), unsized_(width == 0) {}
  ~RecordingOutput() override { release(); }

  const char* name() const override { return "recording"; }
  const char* show_span() const override { return "encode"; }
  bool live() const override { return true; }

  // The file is made at start whether or not the display has a size yet,
  // so that one that cannot be made stops the start.
  bool open(std::string& why) override {
    file_ = open_output_file(path_, why);
    if (!file_) return false;
    if (unsized_) {
      log_line("recording into %s from the first frame, at the first guest's screen size", path_.c_str());
      return true;
    }
    return begin(why);
  }

  void show(const OutputFrame& frame) override {
    if (broken_) return;
    if (encoder_ == nullptr) {
      if (frame.frame == nullptr) return;
      // The display has just taken the first guest's screen size; the
      // video begins with its first frame.
      width_ = frame.frame->width & ~1;
      height_ = frame.frame->height & ~1;
      first_pts_ = static_cast<int64_t>(frame.tick) - 1;
      std::string why;
      if (!begin(why)) {
        log_line("recording %s not made: %s", path_.c_str(), why.c_str());
        broken_ = true;
        return;
      }
    }
    // Ticks count from 1; a tick the pipeline skipped leaves a gap, so that
    // the frames after it still play at their time.
    const int64_t pts = static_cast<int64_t>(frame.tick) - 1 - first_pts_;
    if (pts <= last_pts_) return;
    if (frame.frame != nullptr && frame.frame != converted_) {
      if (av_frame_make_writable(frame_) < 0) return;
      const uint8_t* source[] = {frame.frame->rgb.data()};
      const int stride[] = {frame.frame->width * 3};
      sws_scale(scaler_, source, stride, 0, height_, frame_->data, frame_->linesize);
      converted_ = frame.frame;
    }
    frame_->pts = pts;
    last_pts_ = pts;
    ++frames_;
    encode(frame_);
  }

  void close() override {
    if (header_written_) {
      encode(nullptr);  // flushes what the encoder still holds
      const int status = av_write_trailer(format_);
      if (status < 0) log_line("recording %s: trailer not written: %s", path_.c_str(), av_error(status).c_str());
      else
        log_line("recording written to %s: %lld frames, %.2f s", path_.c_str(),
                 static_cast<long long>(frames_), (last_pts_ + 1) / double(fps_));
    } else if (unsized_ && file_) {
      // Nothing that plays is left under the name, unless the name is
      // another's by now (a host that replaced this one records there).
      struct stat own {}, named {};
      if (fstat(file_.get(), &own) == 0 && lstat(path_.c_str(), &named) == 0 &&
          own.st_ino == named.st_ino && own.st_dev == named.st_dev)
        unlink(path_.c_str());
      log_line("recording %s not written: no frame has been presented", path_.c_str());
    }
    release();
  }

 private:
  // The encoder and the file's header, at the display's size.
  bool begin(std::string& why) {
    if (width_ < 2 || height_ < 2) {
      why = "the display is too small to record";
      return false;
    }
    av_log_set_level(AV_LOG_ERROR);  // the encoders' own chatter stays out of the host's log
    const bool webm = path_.size() > 5 && path_.compare(path_.size() - 5, 5, ".webm") == 0;
    int status = avformat_alloc_output_context2(&format_, nullptr, webm ? "webm" : "mp4", path_.c_str());
    if (status < 0) return fail(why, "no muxer", status);
    const AVCodec* codec = avcodec_find_encoder_by_name(webm ? "libvpx-vp9" : "libx264");
    if (codec == nullptr) codec = avcodec_find_encoder(webm ? AV_CODEC_ID_VP9 : AV_CODEC_ID_H264);
    if (codec == nullptr) {
      why = std::string("no ") + (webm ? "VP9" : "H.264") + " encoder in this libavcodec";
      return false;
    }
    encoder_ = avcodec_alloc_context3(codec);
    encoder_->width = width_;
    encoder_->height = height_;
    encoder_->time_base = AVRational{1, fps_};
    encoder_->framerate = AVRational{fps_, 1};
    encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder_->gop_size = fps_ * 2;
    encoder_->max_b_frames = 0;
    encoder_->thread_count = 2;
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* settings = nullptr;
    if (webm) {
      // Real-time speed; quality by a constant rate factor alone.
      av_dict_set(&settings, "deadline", "realtime", 0);
      av_dict_set(&settings, "cpu-used", "8", 0);
      av_dict_set(&settings, "row-mt", "1", 0);
      av_dict_set(&settings, "crf", "30", 0);
      av_dict_set(&settings, "b", "0", 0);
      // No frames held back for look-ahead: each is written as it comes, and
      // stopping has nothing left to encode.
      av_dict_set(&settings, "lag-in-frames", "0", 0);
    } else {
      av_dict_set(&settings, "preset", "superfast", 0);
      av_dict_set(&settings, "tune", "zerolatency", 0);
      av_dict_set(&settings, "crf", "23", 0);
    }
    status = avcodec_open2(encoder_, codec, &settings);
    av_dict_free(&settings);
    if (status < 0) return fail(why, "cannot open the encoder", status);

    stream_ = avformat_new_stream(format_, nullptr);
    if (stream_ == nullptr) return fail(why, "cannot add a stream", AVERROR(ENOMEM));
    stream_->time_base = encoder_->time_base;
    stream_->avg_frame_rate = encoder_->framerate;
    avcodec_parameters_from_context(stream_->codecpar, encoder_);
    file_number_ = file_.get();
    auto* io_buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    format_->pb = io_buffer != nullptr ? avio_alloc_context(io_buffer, kIoBufferBytes, 1, &file_number_,
                                                            nullptr, write_to_file, seek_in_file)
                                       : nullptr;
    if (format_->pb == nullptr) {
      av_free(io_buffer);
      return fail(why, "no memory for the file's buffer", AVERROR(ENOMEM));
    }
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    if ((status = avformat_write_header(format_, nullptr)) < 0)
      return fail(why, "cannot write the header", status);
    header_written_ = true;

    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = width_;
    frame_->height = height_;
    if (av_frame_get_buffer(frame_, 0) < 0) return fail(why, "no memory for a frame", AVERROR(ENOMEM));
    paint_black();
    scaler_ = sws_getContext(width_, height_, AV_PIX_FMT_RGB24, width_, height_, AV_PIX_FMT_YUV420P,
                             SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (scaler_ == nullptr) return fail(why, "no colour converter", AVERROR(EINVAL));
    log_line("recording %dx%d at %d frames per second into %s (%s)", width_, height_, fps_,
             path_.c_str(), codec->name);
    return true;
  }

  bool fail(std::string& why, const char* what, int status) {
    why = std::string(what) + ": " + av_error(status);
    release();
    return false;
  }

  void paint_black() {
    for (int plane = 0; plane < 3; ++plane) {
      const int rows = plane == 0 ? height_ : height_ / 2;
      for (int y = 0; y < rows; ++y)
        std::memset(frame_->data[plane] + y * frame_->linesize[plane], plane == 0 ? 16 : 128,
                    plane == 0 ? width_ : width_ / 2);
    }
  }

  void encode(AVFrame* frame) {
    int status = avcodec_send_frame(encoder_, frame);
    while (status >= 0) {
      status = avcodec_receive_packet(encoder_, packet_);
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      if (status < 0) break;
      av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      status = av_interleaved_write_frame(format_, packet_);
    }
    log_line("recording %s stopped: %s", path_.c_str(), av_error(status).c_str());
    broken_ = true;
  }

  void release() {
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&encoder_);
    if (format_ != nullptr) {
      if (format_->pb != nullptr) {
        avio_flush(format_->pb);
        av_freep(&format_->pb->buffer);
        avio_context_free(&format_->pb);
      }
      avformat_free_context(format_);
      format_ = nullptr;
    }
    header_written_ = false;
    file_.reset();
  }

  const std::string path_;
  const int fps_;
  int width_, height_;
  const bool unsized_;  // --display auto: sized by the first frame
  UniqueFd file_;
  int file_number_ = -1;  // what the file callbacks are handed
  AVFormatContext* format_ = nullptr;
  AVCodecContext* encoder_ = nullptr;
  AVStream* stream_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* scaler_ = nullptr;
  std::shared_ptr<const Frame> converted_;
  int64_t first_pts_ = 0;  // the tick of the first frame, when that began the video
  int64_t last_pts_ = -1;
  int64_t frames_ = 0;
  bool header_written_ = false;
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<Output> make_recording_output(const std::string& path, uint32_t frames_per_second,
                                              int32_t width, int32_t height) {
  return std::make_unique<RecordingOutput>(path, frames_per_second, width, height);
}

}  // namespace zel::host
