// The compositor: receives the clients' handles, registers them, and for each
// frame takes each client's newest finished buffer (handing back the one it
// replaces). On the guest it locks each for reading, composes it into a
// framebuffer buffer, unlocks that and posts it; on the host it hands the
// windows to the hardware composer as layers (host_composition.h).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "composition.h"
#include "gralloc_session.h"
#include "host_composition.h"
#include "host_watch.h"
#include "layout.h"
#include "link.h"
#include "platform/handle_passing.h"
#include "roles.h"
#include "runtime.h"

namespace demo {
namespace {

constexpr int kFramebufferUsage =
    GRALLOC_USAGE_HW_FB | GRALLOC_USAGE_SW_WRITE_OFTEN | GRALLOC_USAGE_SW_READ_OFTEN;


struct Client {
  int link = -1;
  int index = 0;
  int format = 0;
  native_handle_t* handles[kBuffers] = {};
  int front = 0;  // the finished buffer shown; the client draws only into the other
  Rect window{};
};

// A buffer to give back to its client, once nothing shows it any more.
struct HandBack {
  int link;
  char buffer;
};

void hand_back(const std::vector<HandBack>& buffers) {
  for (const HandBack& back : buffers) {
    ssize_t ignored = send(back.link, &back.buffer, 1, MSG_NOSIGNAL);  // a client may be gone
    (void)ignored;
  }
}

// Takes the newest buffer each client has finished; the ones they replace
// are for handing back.
std::vector<HandBack> take_finished(std::vector<Client>& clients) {
  std::vector<HandBack> replaced;
  for (Client& client : clients) {
    char finished[8];
    const ssize_t got = recv(client.link, finished, sizeof finished, MSG_DONTWAIT);
    for (ssize_t i = 0; i < got; ++i) {
      if (finished[i] < 0 || finished[i] >= kBuffers || finished[i] == client.front) continue;
      replaced.push_back({client.link, static_cast<char>(client.front)});
      client.front = finished[i];
    }
  }
  return replaced;
}

int listen_for_clients() {
  const char* path = std::getenv(kCompositorSocket);
  if (path == nullptr) return -1;
  sockaddr_un address;
  if (!socket_address(path, address)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits for every client to connect and hand over its buffer.
bool accept_clients(int listener, const GrallocSession& session, Screen screen, std::vector<Client>& clients) {
  for (Client& client : clients) {
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) return false;
    client.link = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ClientHello hello{};
    char first = -1;
    if (client.link < 0 || read(client.link, &hello, sizeof hello) != sizeof hello ||
        native_handle_receive(client.link, &client.handles[0]) != 0 ||
        native_handle_receive(client.link, &client.handles[1]) != 0 ||
        read(client.link, &first, 1) != 1 || first != 0)
      return false;
    client.index = hello.index;
    client.format = hello.format;
    client.window = window_of(hello.index, static_cast<int>(clients.size()), screen.width, screen.height);
    for (native_handle_t* handle : client.handles) {
      if (int status = session.module()->registerBuffer(session.module(), handle)) {
        std::fprintf(stderr, "zel-demo: compositor: registering client %d failed: %d\n", hello.index, status);
        return false;
      }
    }
    std::printf("zel-demo: client %d: %s window at %d,%d size %dx%d\n", hello.index,
                format_name(hello.format), client.window.x, client.window.y, client.window.w,
                client.window.h);
  }
  std::fflush(stdout);
  return true;
}

void release_clients(const GrallocSession& session, std::vector<Client>& clients) {
  for (Client& client : clients) {
    if (client.link >= 0) {
      ssize_t ignored = send(client.link, &kStop, 1, MSG_NOSIGNAL);  // a client may be gone
      (void)ignored;
    }
    for (native_handle_t* handle : client.handles) {
      if (handle == nullptr) continue;
      session.module()->unregisterBuffer(session.module(), handle);
      native_handle_close(handle);
      native_handle_delete(handle);
    }
    if (client.link >= 0) close(client.link);
  }
}

// Sleeps until `deadline` (on the monotonic clock), unless interrupted.
void sleep_until(double deadline) {
  const double left = deadline - now_seconds();
  if (left <= 0) return;
  timespec pause{static_cast<time_t>(left), static_cast<long>((left - static_cast<time_t>(left)) * 1e9)};
  nanosleep(&pause, nullptr);
}

// Runs frames until one of the limits or a stop; `frame()` shows one and
// returns the bytes it uploaded, or -1 to stop, and `pace()` waits for the
// next one's time.
template <typename Frame, typename Pace>
void run_frames(long frame_limit, double seconds, Frame frame, Pace pace, const HostWatch* watch,
                long& frames, long& frames_while_away, long long& bytes_uploaded) {
  const double start = now_seconds();
  double next_report = start + 1;
  while (!stop_requested() && (frame_limit == 0 || frames < frame_limit) &&
         now_seconds() - start < seconds) {
    const long long uploaded = frame();
    if (uploaded < 0) break;
    bytes_uploaded += uploaded;
    ++frames;
    if (watch != nullptr && !watch->host_up()) ++frames_while_away;
    pace();
    const double now = now_seconds();
    if (now >= next_report) {
      std::printf("zel-demo: %ld frames, %.1f frames per second\n", frames, frames / (now - start));
      std::fflush(stdout);
      next_report += 1;
    }
  }
}

}  // namespace

int run_compositor(int client_count, long frame_limit, double seconds, bool unpaced,
                   Composition composition) {
  finish_on_interrupt();
  const GrallocSession session = open_module(GrallocSession::Devices::kAllocatorAndFramebuffer);
  if (!session.ok()) return 1;
  // Said here, not by the orchestrator: a process that opens the module is a guest of the host.
  const hw_module_t& m = session.module()->common;
  const framebuffer_device_t* fb = session.framebuffer();
  std::printf("zel-demo: module \"%s\": %s by %s; fb0 %ux%u, format %d, %.0f dpi, %.0f fps\n", m.id,
              m.name, m.author, fb->width, fb->height, fb->format, fb->xdpi, fb->fps);
  std::fflush(stdout);
  const Screen screen{static_cast<int>(session.framebuffer()->width),
                      static_cast<int>(session.framebuffer()->height)};

  buffer_handle_t framebuffers[kFramebufferCount] = {};
  int status = 0;
  for (buffer_handle_t& buffer : framebuffers) {
    if (composition != Composition::kGuest) break;
    int stride = 0;
    status = session.allocator()->alloc(session.allocator(), screen.width, screen.height,
                                        HAL_PIXEL_FORMAT_RGBA_8888, kFramebufferUsage, &buffer, &stride);
    if (status != 0) {
      std::fprintf(stderr, "zel-demo: compositor: cannot allocate a framebuffer of %dx%d: status %d%s\n",
                   screen.width, screen.height, status,
                   status == -1 ? " (no host buffer; libzel's line above says why)" : "");
      break;
    }
  }

  std::vector<Client> clients(client_count);
  // Clients find no compositor without its framebuffers: the demo stops them.
  const int listener = status == 0 ? listen_for_clients() : -1;
  const bool ready = status == 0 && listener >= 0 && accept_clients(listener, session, screen, clients);
  if (listener >= 0) close(listener);

  long frames = 0, frames_while_away = 0;
  long long bytes_uploaded = 0;
  const double start = now_seconds();
  // A host the demo did not start may go away and come back under it.
  const char* watched = std::getenv(kWatchedHost);
  const auto watch = watched != nullptr ? std::make_unique<HostWatch>(watched) : nullptr;
  HostComposition host;
  const bool composing = ready && (composition == Composition::kGuest ||
                                   host.open(session.module(), session.allocator(), screen));
  if (composing && composition == Composition::kHost) {
    run_frames(frame_limit, seconds,
               [&] {
                 const std::vector<HandBack> replaced = take_finished(clients);
                 std::vector<Window> windows;
                 for (const Client& client : clients)
                   windows.push_back({client.handles[client.front], client.format, client.window});
                 const long long uploaded = host.compose(windows);
                 // Set has returned: the host shows the new buffers and reads the old no more.
                 hand_back(replaced);
                 return uploaded;
               },
               [&] {
                 if (!unpaced) host.wait_for_vsync();
               },
               watch.get(), frames, frames_while_away, bytes_uploaded);
  } else if (composing) {
    // A frame per refresh of the screen, as a display's vertical sync paces it.
    const double period = session.framebuffer()->fps > 0 ? 1.0 / session.framebuffer()->fps : 0;
    double next_frame = start;
    run_frames(frame_limit, seconds,
               [&] {
                 buffer_handle_t target = framebuffers[frames % kFramebufferCount];
                 void* pixels = nullptr;
                 if (session.module()->lock(session.module(), target, GRALLOC_USAGE_SW_WRITE_OFTEN,
                                            0, 0, screen.width, screen.height, &pixels) != 0)
                   return -1ll;
                 auto* frame = static_cast<std::uint8_t*>(pixels);
                 fill_frame(frame, screen.width, screen.height, desktop_color());
                 hand_back(take_finished(clients));
                 for (const Client& client : clients)
                   compose_window(session.module(), client.handles[client.front], client.format,
                                  client.window, frame, screen.width, screen.height);
                 session.module()->unlock(session.module(), target);
                 session.framebuffer()->post(session.framebuffer(), target);
                 return static_cast<long long>(screen.width) * screen.height * 4;
               },
               [&] {
                 if (unpaced || period <= 0) return;
                 next_frame += period;
                 // Behind by more than a frame: the next one is due a period from now.
                 if (next_frame < now_seconds() - period) next_frame = now_seconds() + period;
                 sleep_until(next_frame);
               },
               watch.get(), frames, frames_while_away, bytes_uploaded);
  }

  release_clients(session, clients);
  for (buffer_handle_t buffer : framebuffers)
    if (buffer != nullptr) session.allocator()->free(session.allocator(), buffer);
  report_result("compositor", frames, bytes_uploaded, now_seconds() - start,
                composition == Composition::kGuest ? frames : host.frames_drawn_here());
  if (watch != nullptr) report_host_away(frames_while_away, watch->outages(), watch->away_seconds());
  return composing ? 0 : 1;
}

}  // namespace demo
