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
#include "options.h"
#include "processes.h"
#include "roles.h"
#include "runtime.h"
#include "socket_path.h"

namespace {

using demo::Options;
using demo::Screen;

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

// True once the host listens; false when it ended first (its exit status in
// `ended_with`) or does not come up in five seconds (then it is killed).
bool wait_for_socket(const std::string& path, pid_t host, int& ended_with) {
  for (int attempt = 0; attempt < 500 && !demo::stop_requested(); ++attempt) {
    if (access(path.c_str(), F_OK) == 0) return true;
    int status;
    if (waitpid(host, &status, WNOHANG) == host) {
      ended_with = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      return false;
    }
    usleep(10000);
  }
  ended_with = demo::wait_or_kill(host, 0);
  return false;
}

// Our own host, with the outputs asked for; -1 (after it has ended) when it does not come up.
pid_t start_host(const Options& o, const std::string& socket, const std::string& size, bool window,
                 int& exit_status) {
  std::vector<std::string> arguments = {"--socket", socket, "--display", size, "--snapshot", o.output};
  if (window) arguments.push_back("--window");
  if (!o.record_path.empty()) arguments.insert(arguments.end(), {"--record", o.record_path});
  if (!o.vnc.empty()) arguments.insert(arguments.end(), {"--vnc", o.vnc});
  if (!o.trace_path.empty()) arguments.insert(arguments.end(), {"--trace", o.trace_path});
  const pid_t host = demo::spawn(demo::program_directory() + "/zel-host", arguments);
  if (host > 0 && wait_for_socket(socket, host, exit_status)) return host;
  return -1;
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
    const auto set = [](const char* name) {
      const char* value = std::getenv(name);
      return value != nullptr && *value != '\0';
    };
    const bool display_available = set("DISPLAY") || set("WAYLAND_DISPLAY");
    int host_status = 1;
    host = start_host(o, host_socket, size, o.window && display_available, host_status);
    if (host < 0 && host_status != 2 && o.window && display_available) {
      std::fprintf(stderr, "zel-demo: no window could be opened; going on without one\n");
      host = start_host(o, host_socket, size, false, host_status);
    }
    if (host < 0) {
      // Status 2: the host refused an option the demo passed on, and said which.
      std::fprintf(stderr, "zel-demo: the host renderer did not start\n");
      unlink((private_dir + "/" + zel::wire::kHoldKeyFile).c_str());
      rmdir(dir);
      return host_status == 2 ? 2 : 1;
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
  unlink((private_dir + "/" + zel::wire::kHoldKeyFile).c_str());
  rmdir(private_dir.c_str());

  const double fps = totals.seconds > 0 ? totals.frames / totals.seconds : 0;
  std::printf("zel-demo: %s: %ld frames presented in %.2f s, %.1f frames per second, %.1f MB uploaded\n",
              demo::stop_requested() ? "interrupted" : "done", totals.frames, totals.seconds, fps,
              totals.bytes / 1e6);
  // Only files that are there are named.
  const auto name_file = [](const char* what, const std::string& path) {
    struct stat file{};
    if (path.empty() || stat(path.c_str(), &file) != 0) return false;
    std::printf("zel-demo: %s: %s\n", what, path.c_str());
    return true;
  };
  if (host > 0 && !name_file("last frame", o.output)) status = 1;
  if (host > 0 && !o.record_path.empty() && !name_file("recording", o.record_path)) status = 1;
  if (host > 0 && !o.trace_path.empty() && !name_file("frame timeline", o.trace_path)) status = 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!demo::parse_options(argc, argv, options, error)) {
    std::fprintf(stderr, "zel-demo: %s\n", error.c_str());
    demo::print_usage();
    return 2;
  }
  // Module files come from the build's lib/hw beside bin/ unless the search path is set.
  setenv("ZEL_HW_MODULE_PATH", (demo::program_directory() + "/../lib/hw").c_str(), 0);
  if (options.role == "client") return demo::run_client(options.index, options.clients, options.screen);
  if (options.role == "compositor")
    return demo::run_compositor(options.clients, options.frames, options.seconds);
  return orchestrate(options, demo::program_directory() + "/zel-demo");
}
