// zel-demo: a guest graphics stack at work. Starts a host renderer (unless
// one is named), a compositor and several client applications as separate
// processes over the gralloc module, shows progress, and ends with a summary
// and the last frame as a PNG that the host wrote.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gralloc_session.h"
#include "link.h"
#include "processes.h"
#include "roles.h"
#include "runtime.h"

namespace {

using demo::Screen;

struct Options {
  int clients = 3;
  long frames = 0;  // no limit
  double seconds = 3;
  Screen screen{1280, 720};
  std::string host_socket;  // empty: start our own host
  std::string output = "zel-demo-last-frame.png";
  // Internal: the role of a process the demo started.
  std::string role;
  int index = 0;
};

void usage() {
  std::fprintf(stderr,
               "usage: zel-demo [options]\n"
               "  --clients N     client applications (default 3)\n"
               "  --frames N      stop after N frames (default: no limit)\n"
               "  --seconds S     stop after S seconds (default 3)\n"
               "  --size WxH      virtual screen size (default 1280x720)\n"
               "  --host SOCKET   use the zel-host listening there instead of starting one\n"
               "  --output FILE   where our own host writes the last frame (default\n"
               "                  zel-demo-last-frame.png)\n");
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) return false;
    ++i;
    if (flag == "--clients") o.clients = std::atoi(value);
    else if (flag == "--frames") o.frames = std::atol(value);
    else if (flag == "--seconds") o.seconds = std::atof(value);
    else if (flag == "--size") {
      if (std::sscanf(value, "%dx%d", &o.screen.width, &o.screen.height) != 2) return false;
    } else if (flag == "--host") o.host_socket = value;
    else if (flag == "--output") o.output = value;
    else if (flag == "--role") o.role = value;
    else if (flag == "--index") o.index = std::atoi(value);
    else return false;
  }
  return o.clients >= 1 && o.clients <= 16 && o.seconds > 0 && o.screen.width >= 16 &&
         o.screen.height >= 16 && o.screen.width <= 8192 && o.screen.height <= 8192;
}

void print_records() {
  const demo::GrallocSession session =
      demo::open_module(demo::GrallocSession::Devices::kAllocatorAndFramebuffer);
  if (!session.ok()) return;
  const hw_module_t& m = session.module()->common;
  const framebuffer_device_t* fb = session.framebuffer();
  std::printf("zel-demo: module \"%s\": %s by %s; fb0 %ux%u, format %d, %.0f dpi, %.0f fps\n", m.id,
              m.name, m.author, fb->width, fb->height, fb->format, fb->xdpi, fb->fps);
}

struct Totals {
  long frames = 0;
  double seconds = 0;
  long long bytes = 0;
  int reports = 0;
};

Totals read_results(int fd) {
  Totals totals;
  std::string text;
  char chunk[512];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, got);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    char role[32];
    long frames = 0;
    long long bytes = 0;
    double seconds = 0;
    if (std::sscanf(text.substr(start, end - start).c_str(), "%31s %ld %lld %lf", role, &frames,
                    &bytes, &seconds) == 4) {
      totals.bytes += bytes;
      totals.reports++;
      if (std::strcmp(role, "compositor") == 0) {
        totals.frames = frames;
        totals.seconds = seconds;
      }
    }
    start = end + 1;
  }
  return totals;
}

bool wait_for_socket(const std::string& path, pid_t host) {
  for (int attempt = 0; attempt < 500 && !demo::stop_requested(); ++attempt) {
    if (access(path.c_str(), F_OK) == 0) return true;
    int status;
    if (waitpid(host, &status, WNOHANG) == host) return false;
    usleep(10000);
  }
  return false;
}

int orchestrate(const Options& o, const std::string& self) {
  demo::finish_on_interrupt();
  char dir_template[] = "/tmp/zel-demo-XXXXXX";
  const char* dir = mkdtemp(dir_template);  // 0700: only we reach our sockets
  if (dir == nullptr) {
    std::perror("zel-demo: mkdtemp");
    return 1;
  }
  const std::string private_dir = dir;
  const std::string size = std::to_string(o.screen.width) + "x" + std::to_string(o.screen.height);
  setenv("ZEL_VFB_GEOMETRY", (size + "x32").c_str(), 1);
  setenv(demo::kCompositorSocket, (private_dir + "/compositor.sock").c_str(), 1);

  pid_t host = -1;
  std::string host_socket = o.host_socket;
  if (host_socket.empty()) {
    host_socket = private_dir + "/host.sock";
    host = demo::spawn(demo::program_directory() + "/zel-host",
                       {"--socket", host_socket, "--display", size, "--snapshot", o.output});
    if (host < 0 || !wait_for_socket(host_socket, host)) {
      std::fprintf(stderr, "zel-demo: the host renderer did not start\n");
      if (host > 0) demo::wait_or_kill(host, 0);
      rmdir(dir);
      return 1;
    }
  }
  setenv("ZEL_HOST_SOCKET", host_socket.c_str(), 1);
  print_records();

  int results[2];
  if (pipe2(results, O_CLOEXEC) != 0) return 1;
  setenv(demo::kResultDescriptor, std::to_string(results[1]).c_str(), 1);
  fcntl(results[1], F_SETFD, 0);  // inherited by the roles

  std::printf("zel-demo: %d clients on a %s screen for %.1f s%s\n", o.clients, size.c_str(), o.seconds,
              o.frames > 0 ? (" or " + std::to_string(o.frames) + " frames").c_str() : "");
  std::fflush(stdout);
  const pid_t compositor =
      demo::spawn(self, {"--role", "compositor", "--clients", std::to_string(o.clients), "--frames",
                         std::to_string(o.frames), "--seconds", std::to_string(o.seconds)});
  std::vector<pid_t> clients;
  for (int i = 0; i < o.clients; ++i)
    clients.push_back(demo::spawn(self, {"--role", "client", "--index", std::to_string(i), "--clients",
                                         std::to_string(o.clients), "--size", size}));
  close(results[1]);

  int compositor_status = 0;
  bool forwarded = false;
  while (true) {
    pid_t ended = waitpid(compositor, &compositor_status, WNOHANG);
    if (ended == compositor) break;
    if (demo::stop_requested() && !forwarded) {
      kill(compositor, SIGTERM);  // it stops the clients and frees everything
      forwarded = true;
    }
    usleep(10000);
  }
  int status = WIFEXITED(compositor_status) ? WEXITSTATUS(compositor_status) : 1;
  for (pid_t client : clients) {
    if (demo::stop_requested()) kill(client, SIGTERM);
    if (demo::wait_or_kill(client, 5) != 0) status = 1;
  }
  const Totals totals = read_results(results[0]);
  close(results[0]);

  if (host > 0) {
    kill(host, SIGTERM);  // it writes the last frame as it exits
    if (demo::wait_or_kill(host, 10) != 0) status = 1;
  }
  unlink((private_dir + "/compositor.sock").c_str());
  unlink((private_dir + "/host.sock").c_str());
  rmdir(private_dir.c_str());

  const double fps = totals.seconds > 0 ? totals.frames / totals.seconds : 0;
  std::printf("zel-demo: %s: %ld frames presented in %.2f s, %.1f frames per second, %.1f MB uploaded\n",
              demo::stop_requested() ? "interrupted" : "done", totals.frames, totals.seconds, fps,
              totals.bytes / 1e6);
  struct stat png{};
  if (host > 0 && stat(o.output.c_str(), &png) == 0)
    std::printf("zel-demo: last frame: %s\n", o.output.c_str());
  else if (host > 0)
    status = 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 2;
  }
  // Module files come from the build's lib/hw beside bin/ unless the search path is set.
  setenv("ZEL_HW_MODULE_PATH", (demo::program_directory() + "/../lib/hw").c_str(), 0);
  if (options.role == "client") return demo::run_client(options.index, options.clients, options.screen);
  if (options.role == "compositor")
    return demo::run_compositor(options.clients, options.frames, options.seconds);
  return orchestrate(options, demo::program_directory() + "/zel-demo");
}
