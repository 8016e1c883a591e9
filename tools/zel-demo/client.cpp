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
#include "scene.h"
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

// A window of the client, drawn into its two buffers in turn. Each frame
// locks only what changed since that buffer was last drawn (the header, the
// columns the bar left and entered, the box's old and new place), so a
// rectangle the road loses or delays shows at a glance as a torn bar or a
// stale box.
class Window {
 public:
  Window(const GrallocSession& session, const buffer_handle_t (&buffers)[kBuffers], int format, Rect size,
         Rgb background, double speed)
      : session_(session), buffers_{buffers[0], buffers[1]}, scene_(format, size, background, speed) {}

  long long bytes_uploaded() const { return bytes_uploaded_; }

  // Draws the scene at time `t` into buffer `which`.
  bool draw(int which, double t, long frame) {
    scene_.move_to(t);
    buffer_ = buffers_[which];
    bool ok = true;
    for (const Rect& r : scene_.changed_since(drawn_[which])) ok = paint(r) && ok;
    ok = paint_header(frame) && ok;
    drawn_[which] = scene_.now();
    return ok;
  }

 private:
  std::uint8_t* lock(Rect r) {
    void* pixels = nullptr;
    if (session_.module()->lock(session_.module(), buffer_, GRALLOC_USAGE_SW_WRITE_OFTEN, r.x, r.y, r.w,
                                r.h, &pixels) != 0)
      return nullptr;
    bytes_uploaded_ += static_cast<long long>(r.w) * r.h * scene_.bytes_per_pixel_of_buffer();
    return static_cast<std::uint8_t*>(pixels);
  }
  bool unlock() { return session_.module()->unlock(session_.module(), buffer_) == 0; }

  // Locks `r`, draws the scene into it and unlocks it.
  bool paint(Rect r) {
    std::uint8_t* rows = lock(r);
    if (rows == nullptr) return false;
    scene_.paint(rows, r);
    return unlock();
  }

  bool paint_header(long frame) {
    std::uint8_t* rows = lock(scene_.header());
    if (rows == nullptr) return false;
    scene_.paint_header(rows, frame);
    return unlock();
  }

  const GrallocSession& session_;
  const buffer_handle_t buffers_[kBuffers];
  buffer_handle_t buffer_ = nullptr;  // the one being drawn
  WindowScene scene_;
  WindowScene::Drawn drawn_[kBuffers];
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
  Window drawing(session, buffers, format, window, background_of(index), speed_of(index));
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
