// A client application: one buffer, drawn with the CPU, the changed parts
// locked and unlocked each frame.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gralloc_session.h"
#include "layout.h"
#include "link.h"
#include "platform/handle_passing.h"
#include "roles.h"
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
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    usleep(10000);
  }
  close(fd);
  return -1;
}

class Window {
 public:
  Window(const GrallocSession& session, buffer_handle_t buffer, int format, Rect size, Rgb background,
         double speed)
      : session_(session), buffer_(buffer), format_(format), size_(size), background_(background),
        bpp_(bytes_per_pixel(format)), bar_width_(std::max(1, size.w / 8)), speed_(speed) {}

  long long bytes_uploaded() const { return bytes_uploaded_; }

  // The whole window once, then only the columns the bar leaves and enters.
  bool draw(double t) {
    const int span = std::max(1, size_.w - bar_width_);
    const int phase = static_cast<int>(t * speed_ * size_.w) % (2 * span);
    const int bar = phase < span ? phase : 2 * span - phase;
    const int left = first_ ? 0 : std::min(bar, bar_x_);
    const int right = first_ ? size_.w : std::max(bar, bar_x_) + bar_width_;
    void* pixels = nullptr;
    if (session_.module()->lock(session_.module(), buffer_, GRALLOC_USAGE_SW_WRITE_OFTEN, left, 0,
                                right - left, size_.h, &pixels) != 0)
      return false;
    auto* rows = static_cast<std::uint8_t*>(pixels);
    for (int y = 0; y < size_.h; ++y)
      for (int x = left; x < right; ++x)
        put_pixel(rows + (std::size_t(y) * size_.w + x) * bpp_, format_,
                  x >= bar && x < bar + bar_width_ ? bar_color() : background_);
    session_.module()->unlock(session_.module(), buffer_);
    bytes_uploaded_ += static_cast<long long>(right - left) * size_.h * bpp_;
    bar_x_ = bar;
    first_ = false;
    return true;
  }

 private:
  const GrallocSession& session_;
  buffer_handle_t buffer_;
  int format_;
  Rect size_;
  Rgb background_;
  int bpp_, bar_width_;
  double speed_;  // window widths per second
  int bar_x_ = 0;
  bool first_ = true;
  long long bytes_uploaded_ = 0;
};

}  // namespace

int run_client(int index, int count, Screen screen) {
  // Interrupted, a client still frees its buffer: its wait for the next frame ends.
  finish_on_interrupt();
  const GrallocSession session = open_module(GrallocSession::Devices::kAllocator);
  if (!session.ok()) return 1;
  const Rect window = window_of(index, count, screen.width, screen.height);
  const int format = format_of(index);
  buffer_handle_t buffer = nullptr;
  int stride = 0;
  if (int status = session.allocator()->alloc(session.allocator(), window.w, window.h, format, kUsage,
                                              &buffer, &stride)) {
    std::fprintf(stderr, "zel-demo: client %d: alloc failed: %d\n", index, status);
    return 1;
  }
  Window drawing(session, buffer, format, window, background_of(index), 0.3 + 0.25 * index);
  drawing.draw(0);  // a complete window before the compositor sees it

  int link = connect_to_compositor();
  const ClientHello hello{index, format};
  bool linked = link >= 0 && send(link, &hello, sizeof hello, MSG_NOSIGNAL) == sizeof hello &&
                native_handle_send(link, buffer) == 0;
  if (!linked) std::fprintf(stderr, "zel-demo: client %d: cannot reach the compositor\n", index);

  long frames = 1;
  const double start = now_seconds();
  while (linked && !stop_requested()) {
    pollfd wait{link, POLLIN, 0};
    if (poll(&wait, 1, kFrameMilliseconds) != 0) break;  // stop, or the compositor is gone
    if (drawing.draw(now_seconds() - start)) ++frames;
  }
  if (link >= 0) close(link);
  session.allocator()->free(session.allocator(), buffer);
  report_result("client", frames, drawing.bytes_uploaded(), now_seconds() - start);
  return linked ? 0 : 1;
}

}  // namespace demo
