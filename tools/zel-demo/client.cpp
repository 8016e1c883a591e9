// A client application: two buffers, drawn with the CPU, the changed parts
// locked and unlocked each frame. As with a buffer queue, it draws only into
// a buffer the compositor has handed back, and hands over each one it has
// finished, so that the compositor never reads a half-drawn window.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "gralloc_session.h"
#include "layout.h"
#include "link.h"
#include "platform/handle_passing.h"
#include "roles.h"
#include "text.h"
#include "runtime.h"

namespace demo {
namespace {

constexpr int kUsage = GRALLOC_USAGE_SW_WRITE_OFTEN | GRALLOC_USAGE_SW_READ_OFTEN | GRALLOC_USAGE_HW_TEXTURE;
constexpr int kFrameMilliseconds = 16;


int connect_to_compositor() {
  const char* path = std::getenv(kCompositorSocket);
  if (path == nullptr) return -1;
  sockaddr_un address;
  if (!socket_address(path, address)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The compositor may still be starting.
  for (int attempt = 0; attempt < 200 && !stop_requested(); ++attempt) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    usleep(10000);
  }
  close(fd);
  return -1;
}

// A window of the client: a header with its format's name and a frame
// counter, a bar sweeping across and a box bouncing around. Each frame
// locks only what changed since that buffer was last drawn (the header, the
// columns the bar left and entered, the box's old and new place), so a
// rectangle the road loses or delays shows at a glance as a torn bar or a
// stale box.
class Window {
 public:
  Window(const GrallocSession& session, const buffer_handle_t (&buffers)[kBuffers], int format, Rect size,
         Rgb background, double speed)
      : session_(session), buffers_{buffers[0], buffers[1]}, format_(format), size_(size),
        background_(background), header_(darker(background)), bpp_(bytes_per_pixel(format)),
        header_height_(std::min(size.h / 4, 24)), bar_width_(std::max(1, size.w / 8)),
        box_size_(std::max(2, std::min(size.w, size.h - header_height_) / 5)), speed_(speed),
        text_(std::max(6, header_height_ * 2 / 3)) {}

  long long bytes_uploaded() const { return bytes_uploaded_; }

  // Draws the scene at time `t` into buffer `which`.
  bool draw(int which, double t, long frame) {
    const int span = std::max(1, size_.w - bar_width_);
    const int phase = static_cast<int>(t * speed_ * size_.w) % (2 * span);
    bar_ = phase < span ? phase : 2 * span - phase;
    box_x_ = bounce(t * speed_ * 0.7 * size_.w, size_.w - box_size_);
    box_y_ = header_height_ + bounce(t * speed_ * 0.9 * size_.h, size_.h - header_height_ - box_size_);
    buffer_ = buffers_[which];
    Drawn& drawn = drawn_[which];
    bool ok = true;
    if (!drawn.once) {
      ok = paint({0, 0, size_.w, size_.h});
    } else {
      const int left = std::min(bar_, drawn.bar), right = std::max(bar_, drawn.bar) + bar_width_;
      ok = paint({left, header_height_, right - left, size_.h - header_height_});
      const int x0 = std::min(box_x_, drawn.box_x), y0 = std::min(box_y_, drawn.box_y);
      ok = paint({x0, y0, std::max(box_x_, drawn.box_x) + box_size_ - x0,
                  std::max(box_y_, drawn.box_y) + box_size_ - y0}) && ok;
    }
    ok = paint_header(frame) && ok;
    drawn = {true, bar_, box_x_, box_y_};
    return ok;
  }

 private:
  static Rgb darker(Rgb c) {
    return {static_cast<std::uint8_t>(c.r / 2), static_cast<std::uint8_t>(c.g / 2),
            static_cast<std::uint8_t>(c.b / 2)};
  }

  static int bounce(double travelled, int room) {
    if (room <= 0) return 0;
    const int phase = static_cast<int>(travelled) % (2 * room);
    return phase < room ? phase : 2 * room - phase;
  }

  Rgb scene(int x, int y) const {
    if (y < header_height_) return header_;
    if (x >= box_x_ && x < box_x_ + box_size_ && y >= box_y_ && y < box_y_ + box_size_) return box_color();
    if (x >= bar_ && x < bar_ + bar_width_) return bar_color();
    return background_;
  }

  std::uint8_t* lock(Rect r) {
    void* pixels = nullptr;
    if (session_.module()->lock(session_.module(), buffer_, GRALLOC_USAGE_SW_WRITE_OFTEN, r.x, r.y, r.w,
                                r.h, &pixels) != 0)
      return nullptr;
    bytes_uploaded_ += static_cast<long long>(r.w) * r.h * bpp_;
    return static_cast<std::uint8_t*>(pixels);
  }
  bool unlock() { return session_.module()->unlock(session_.module(), buffer_) == 0; }

  // Locks `r`, draws the scene into it and unlocks it.
  bool paint(Rect r) {
    std::uint8_t* rows = lock(r);
    if (rows == nullptr) return false;
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x)
        put_pixel(rows + (std::size_t(y) * size_.w + x) * bpp_, format_, scene(x, y));
    return unlock();
  }

  bool paint_header(long frame) {
    std::uint8_t* rows = lock({0, 0, size_.w, header_height_});
    if (rows == nullptr) return false;
    for (int y = 0; y < header_height_; ++y)
      for (int x = 0; x < size_.w; ++x)
        put_pixel(rows + (std::size_t(y) * size_.w + x) * bpp_, format_, header_);
    const std::string caption = std::string(format_name(format_)) + "  frame " + std::to_string(frame);
    text_.draw(rows, size_.w, header_height_, format_, header_height_ / 3, header_height_ / 8, caption,
               text_color(), header_);
    return unlock();
  }

  // Where a buffer's scene stood when it was last drawn.
  struct Drawn {
    bool once = false;
    int bar = 0, box_x = 0, box_y = 0;
  };

  const GrallocSession& session_;
  const buffer_handle_t buffers_[kBuffers];
  buffer_handle_t buffer_ = nullptr;  // the one being drawn
  int format_;
  Rect size_;
  Rgb background_, header_;
  int bpp_, header_height_, bar_width_, box_size_;
  double speed_;  // window widths per second
  TextPainter text_;
  int bar_ = 0, box_x_ = 0, box_y_ = 0;
  Drawn drawn_[kBuffers];
  long long bytes_uploaded_ = 0;
};

}  // namespace

int run_client(int index, int count, Screen screen) {
  // Interrupted, a client still frees its buffers: its wait for the next frame ends.
  finish_on_interrupt();
  const GrallocSession session = open_module(GrallocSession::Devices::kAllocator);
  if (!session.ok()) return 1;
  const Rect window = window_of(index, count, screen.width, screen.height);
  const int format = format_of(index);
  buffer_handle_t buffers[kBuffers] = {};
  int stride = 0;
  for (buffer_handle_t& buffer : buffers) {
    if (int status = session.allocator()->alloc(session.allocator(), window.w, window.h, format, kUsage,
                                                &buffer, &stride)) {
      std::fprintf(stderr, "zel-demo: client %d: alloc failed: %d\n", index, status);
      for (buffer_handle_t made : buffers)
        if (made != nullptr) session.allocator()->free(session.allocator(), made);
      return 1;
    }
  }
  Window drawing(session, buffers, format, window, background_of(index), 0.3 + 0.25 * index);
  drawing.draw(0, 0, 0);  // a complete window before the compositor sees it

  int link = connect_to_compositor();
  const ClientHello hello{index, format};
  const char first = 0;
  bool linked = link >= 0 && send(link, &hello, sizeof hello, MSG_NOSIGNAL) == sizeof hello &&
                native_handle_send(link, buffers[0]) == 0 && native_handle_send(link, buffers[1]) == 0 &&
                send(link, &first, 1, MSG_NOSIGNAL) == 1;
  // Stopped first, it was told to go: the compositor did not run (and says why).
  if (!linked && !stop_requested())
    std::fprintf(stderr, "zel-demo: client %d: cannot reach the compositor\n", index);

  bool ours[kBuffers] = {false, true};  // buffer 0 is the compositor's now
  int next = 1;
  long frames = 1;
  const double start = now_seconds();
  double last_drawn = start;
  while (linked && !stop_requested()) {
    // A frame at most every kFrameMilliseconds, into a buffer handed back.
    const double due = last_drawn + kFrameMilliseconds / 1000.0;
    const int wait_ms = ours[next] ? std::max(0, static_cast<int>((due - now_seconds()) * 1000)) : 100;
    pollfd wait{link, POLLIN, 0};
    if (poll(&wait, 1, wait_ms) > 0) {
      char said = 0;
      if (recv(link, &said, 1, 0) != 1 || said == kStop) break;  // stop, or the compositor is gone
      if (said >= 0 && said < kBuffers) ours[static_cast<int>(said)] = true;
      continue;
    }
    if (!ours[next] || now_seconds() < due) continue;
    last_drawn = now_seconds();
    if (drawing.draw(next, last_drawn - start, frames)) ++frames;
    const char finished = static_cast<char>(next);
    if (send(link, &finished, 1, MSG_NOSIGNAL) != 1) break;
    ours[next] = false;
    next ^= 1;
  }
  if (link >= 0) close(link);
  for (buffer_handle_t buffer : buffers) session.allocator()->free(session.allocator(), buffer);
  report_result("client", frames, drawing.bytes_uploaded(), now_seconds() - start);
  return linked ? 0 : 1;
}

}  // namespace demo
