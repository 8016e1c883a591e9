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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gralloc_session.h"
#include "host_log.h"
#include "link.h"
#include "options.h"
#include "processes.h"
#include "roles.h"
#include "runtime.h"
#include "socket_path.h"
#include "version.h"

namespace {

using demo::Options;
using demo::Screen;

struct Totals {
  long frames = 0;
  double seconds = 0;
  long long bytes = 0;
  int reports = 0;
  long drawn_by_compositor = 0;  // frames the compositor composed itself
  // A host the demo did not start, as the compositor saw it: the frames it
  // posted while none listened, how often the host went and for how long.
  bool watched = false;
  long frames_while_away = 0;
  int outages = 0;
  double away_seconds = 0;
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
    long drawn_here = 0;
    const std::string line = text.substr(start, end - start);
    if (std::sscanf(line.c_str(), "host-away %ld %d %lf", &totals.frames_while_away, &totals.outages,
                    &totals.away_seconds) == 3)
      totals.watched = true;
    else if (std::sscanf(line.c_str(), "%31s %ld %lld %lf %ld", role, &frames,
                    &bytes, &seconds, &drawn_here) == 5) {
      totals.bytes += bytes;
      totals.reports++;
      if (std::strcmp(role, "compositor") == 0) {
        totals.frames = frames;
        totals.seconds = seconds;
        totals.drawn_by_compositor = drawn_here;
      }
    }
    start = end + 1;
  }
  return totals;
}

// A host of our own that came up, or why not.
struct StartedHost {
  pid_t pid = -1;                 // -1: it did not come up and has ended
  int exit_status = 1;
  std::string reason;             // what it said when it did not come up
  std::unique_ptr<demo::HostLog> log;
};

// Our own host, with the outputs asked for, once it listens.
StartedHost start_host(const Options& o, const std::string& socket, const std::string& size,
                       bool window) {
  // It stops once the last guest has left, the guests having tidied up.
  std::vector<std::string> arguments = {"--socket",   socket,   "--display",       size,
                                        "--snapshot", o.output, "--exit-when-idle"};
  // Room for the screens of every size the demo takes: the compositor's
  // framebuffers and each client's two buffers, beyond the host's defaults.
  const uint64_t screen_bytes = uint64_t(o.screen.width) * o.screen.height * 4 + 2 * 4096;
  const uint64_t needed = (demo::kFramebufferCount + 2 * uint64_t(o.clients)) * screen_bytes + (uint64_t{64} << 20);
  if (needed > (uint64_t{512} << 20))
    for (const char* budget : {"--max-buffer-bytes", "--max-connection-bytes", "--max-buffer-bytes-per-user"})
      arguments.insert(arguments.end(), {budget, std::to_string(needed)});
  // Closing the demo's window ends the demo.
  if (window) arguments.insert(arguments.end(), {"--window", "--exit-on-close"});
  if (!o.record_path.empty()) arguments.insert(arguments.end(), {"--record", o.record_path});
  if (!o.vnc.empty()) arguments.insert(arguments.end(), {"--vnc", o.vnc});
  if (!o.trace_path.empty()) arguments.insert(arguments.end(), {"--trace", o.trace_path});
  if (o.unpaced) arguments.push_back("--unpaced");
  for (size_t i = 0; i + 1 < o.host_output_options.size(); i += 2) {
    // Without a window its scale means nothing.
    if ((o.host_output_options[i] == "--window-scale" || o.host_output_options[i] == "--window-title") &&
        !window)
      continue;
    arguments.insert(arguments.end(), {o.host_output_options[i], o.host_output_options[i + 1]});
  }
  StartedHost host;
  host.log = std::make_unique<demo::HostLog>();
  if (!host.log->open()) {
    host.reason = std::string("pipe: ") + std::strerror(errno);
    return host;
  }
  const pid_t pid =
      demo::spawn(demo::program_directory() + "/zel-host", arguments, host.log->host_end(),
                  demo::Group::kOwn);
  host.log->close_host_end();
  if (pid < 0) {
    host.reason = std::string("fork: ") + std::strerror(errno);
    return host;
  }
  if (host.log->wait_until_listening(10)) {
    host.log->pass_through();
    host.pid = pid;
    return host;
  }
  kill(pid, SIGTERM);  // it may still be starting (a timeout, or the demo interrupted)
  host.exit_status = demo::wait_or_kill(pid, 5);
  host.reason = host.log->reason(host.exit_status);
  return host;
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
  if (!demo::remove_when_gone(private_dir, {"host.sock", "compositor.sock", zel::wire::kHoldKeyFile})) {
    std::perror("zel-demo: fork");
    rmdir(dir);
    return 1;
  }
  const std::string size = std::to_string(o.screen.width) + "x" + std::to_string(o.screen.height);
  setenv("ZEL_VFB_GEOMETRY", (size + "x32").c_str(), 1);
  setenv(demo::kCompositorSocket, (private_dir + "/compositor.sock").c_str(), 1);

  const demo::FileMark output_mark = demo::mark(o.output), record_mark = demo::mark(o.record_path),
                       trace_mark = demo::mark(o.trace_path);
  StartedHost host;
  std::string host_socket = o.host_socket;
  if (host_socket.empty()) {
    host_socket = private_dir + "/host.sock";
    const auto set = [](const char* name) {
      const char* value = std::getenv(name);
      return value != nullptr && *value != '\0';
    };
    const bool display_available = set("DISPLAY") || set("WAYLAND_DISPLAY");
    host = start_host(o, host_socket, size, o.window && display_available);
    if (host.pid < 0 && host.exit_status != 2 && o.window && display_available &&
        !demo::stop_requested()) {
      std::fprintf(stderr, "zel-demo: no window (%s); going on without one\n", host.reason.c_str());
      host = start_host(o, host_socket, size, false);
    }
    if (host.pid < 0) {
      unlink((private_dir + "/" + zel::wire::kHoldKeyFile).c_str());
      rmdir(dir);
      if (demo::stop_requested()) return 128 + demo::stop_signal();
      // Status 2: the host refused a value the demo passed on, and said which.
      if (host.exit_status == 2) {
        std::fprintf(stderr, "zel-demo: %s\n", host.reason.c_str());
        demo::print_usage();
        return 2;
      }
      std::fprintf(stderr, "zel-demo: the host renderer did not start: %s\n", host.reason.c_str());
      return 1;
    }
  }
  if (host.pid < 0 && !demo::accepts_guests(host_socket)) {
    std::fprintf(stderr, "zel-demo: no host renderer listens on %s\n", host_socket.c_str());
    unlink((private_dir + "/" + zel::wire::kHoldKeyFile).c_str());
    rmdir(dir);
    return 1;
  }
  setenv("ZEL_HOST_SOCKET", host_socket.c_str(), 1);
  if (host.pid < 0) setenv(demo::kWatchedHost, host_socket.c_str(), 1);

  int results[2];
  if (pipe2(results, O_CLOEXEC) != 0) {
    std::perror("zel-demo: pipe");
    if (host.pid > 0) {
      kill(host.pid, SIGTERM);  // before its log, which ends with it, is let go
      demo::wait_or_kill(host.pid, 10);
    }
    return 1;
  }
  setenv(demo::kResultDescriptor, std::to_string(results[1]).c_str(), 1);
  fcntl(results[1], F_SETFD, 0);  // inherited by the roles

  std::printf("zel-demo: %d clients on a %s screen for %.1f s%s\n", o.clients, size.c_str(), o.seconds,
              o.frames > 0 ? (" or " + std::to_string(o.frames) + " frames").c_str() : "");
  std::fflush(stdout);
  std::vector<std::string> compositor_arguments = {"--role", "compositor", "--clients",
                                                   std::to_string(o.clients), "--frames",
                                                   std::to_string(o.frames), "--seconds",
                                                   std::to_string(o.seconds)};
  if (o.unpaced) compositor_arguments.push_back("--unpaced");
  compositor_arguments.insert(compositor_arguments.end(),
                              {"--composition", o.composition == demo::Composition::kHost ? "host" : "guest"});
  const pid_t compositor = demo::spawn(self, compositor_arguments);
  std::vector<pid_t> clients;
  for (int i = 0; i < o.clients; ++i)
    clients.push_back(demo::spawn(self, {"--role", "client", "--index", std::to_string(i), "--clients",
                                         std::to_string(o.clients), "--size", size}));
  close(results[1]);

  int compositor_status = 0;
  bool forwarded = false;
  int host_end = -1;  // the host's wait status once it ended on its own
  bool host_went_away = false;  // it ended under the running guests, not as asked
  while (true) {
    pid_t ended = waitpid(compositor, &compositor_status, WNOHANG);
    if (ended == compositor) break;
    int wait_status = 0;
    if (host.pid > 0 && host_end < 0 && waitpid(host.pid, &wait_status, WNOHANG) == host.pid) {
      host_end = wait_status;
      host.log->finish();
      // Its last guest left: the compositor is ending too.
      if (host.log->left_idle()) continue;
      host_went_away = !WIFEXITED(host_end) || WEXITSTATUS(host_end) != 0;
      if (!host_went_away)
        std::fprintf(stderr, "zel-demo: the host renderer stopped%s; stopping\n",
                     host.log->window_closed() ? " (its window was closed)" : "");
      else
        std::fprintf(stderr, "zel-demo: the host renderer went away (%s); stopping\n",
                     demo::describe_end(host_end).c_str());
      kill(compositor, SIGTERM);
    }
    if (demo::stop_requested() && !forwarded) {
      kill(compositor, SIGTERM);  // it stops the clients and frees everything
      forwarded = true;
    }
    usleep(10000);
  }
  int status = WIFEXITED(compositor_status) ? WEXITSTATUS(compositor_status) : 1;
  // It ended before its time, on its own: it said why.
  const bool compositor_failed = status != 0 && !demo::stop_requested() && host_end < 0;
  for (pid_t client : clients) {
    if (demo::stop_requested() || host_end >= 0 || compositor_failed) kill(client, SIGTERM);
    if (demo::wait_or_kill(client, 5) != 0) status = 1;
  }
  const Totals totals = read_results(results[0]);
  close(results[0]);

  // It ended in order, as asked or on its own (its window closed): its files are complete.
  bool host_finished = host_end >= 0 && WIFEXITED(host_end) && WEXITSTATUS(host_end) == 0;
  if (host.pid > 0 && host_end < 0) {
    // With its guests gone it stops by itself, writing the last frame; one
    // that no guest ever reached is told to.
    std::optional<int> ended = demo::wait_up_to(host.pid, 5);
    if (!ended) {
      kill(host.pid, SIGTERM);
      ended = demo::wait_or_kill(host.pid, 10);
    }
    host_finished = *ended == 0;
  }
  if (host.pid > 0) host.log->finish();
  // One that could not finish its files once the guests had gone did not go
  // away: it said why, and its files are not named.
  const bool host_gone = host.pid > 0 ? host_went_away : !demo::accepts_guests(host_socket);
  if (host_gone || (host.pid > 0 && !host_finished)) status = 1;
  unlink((private_dir + "/compositor.sock").c_str());
  unlink((private_dir + "/host.sock").c_str());
  unlink((private_dir + "/" + zel::wire::kHoldKeyFile).c_str());
  rmdir(private_dir.c_str());

  const double fps = totals.seconds > 0 ? totals.frames / totals.seconds : 0;
  // What ran, not what was asked: a host that composes no layers leaves them all to the guest.
  const std::string composed_by =
      totals.drawn_by_compositor == 0 ? "composed on the host"
      : totals.drawn_by_compositor >= totals.frames
          ? std::string("composed on the guest") +
                (o.composition == demo::Composition::kHost ? " (the host took no layers)" : "")
          : "composed on the host, " + std::to_string(totals.drawn_by_compositor) +
                " frames partly on the guest";
  const char* how = host_gone                ? "stopped, the host went away"
                    : demo::stop_requested() ? "interrupted"
                    : compositor_failed      ? "failed, the compositor did not run"
                                             : "done";
  // Presented: what our host's last status line counted; another host's count is not ours to see.
  const long presented = host.pid > 0 ? host.log->frames_presented() : -1;
  if (presented >= 0)
    std::printf("zel-demo: %s: %ld frames presented (%ld drawn) in %.2f s, %.1f frames per second, "
                "%.1f MB uploaded, %s\n",
                how, presented, totals.frames, totals.seconds,
                totals.seconds > 0 ? presented / totals.seconds : 0, totals.bytes / 1e6, composed_by.c_str());
  else
    std::printf("zel-demo: %s: %ld frames drawn and posted in %.2f s, %.1f frames per second, "
                "%.1f MB uploaded, %s\n",
                how, totals.frames, totals.seconds, fps, totals.bytes / 1e6, composed_by.c_str());
  // The frames another host presented are its to count; those posted while
  // none listened were presented by none.
  if (totals.watched && totals.outages > 0)
    std::printf("zel-demo: the host went away %d %s, %.2f s without a host in all; %ld frames were "
                "posted while none listened, so at most %ld were presented\n",
                totals.outages, totals.outages == 1 ? "time" : "times", totals.away_seconds,
                totals.frames_while_away, totals.frames - totals.frames_while_away);
  // Only files our host completed in this run are named.
  const auto name_file = [&](const char* what, const std::string& path, const demo::FileMark& before) {
    if (!host_finished || !demo::written_since(path, before)) return false;
    std::printf("zel-demo: %s: %s\n", what, path.c_str());
    return true;
  };
  if (host.pid > 0 && !name_file("last frame", o.output, output_mark)) status = 1;
  if (host.pid > 0 && !o.record_path.empty() && !name_file("recording", o.record_path, record_mark))
    status = 1;
  if (host.pid > 0 && !o.trace_path.empty() && !name_file("frame timeline", o.trace_path, trace_mark))
    status = 1;
  // Interrupted, the demo ends as a shell's job does: 128 + the signal.
  return demo::stop_requested() && !host_gone ? 128 + demo::stop_signal() : status;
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
  if (options.show_help) {
    demo::print_usage(stdout);
    return 0;
  }
  if (options.show_version) {
    std::printf("zel-demo %s\n", zel::kVersion);
    return 0;
  }
  // Module files come from the build's lib/hw beside bin/ unless the search path is set.
  setenv("ZEL_HW_MODULE_PATH", (demo::program_directory() + "/../lib/hw").c_str(), 0);
  if (options.role == "client") return demo::run_client(options.index, options.clients, options.screen);
  if (options.role == "compositor")
    return demo::run_compositor(options.clients, options.frames, options.seconds, options.unpaced,
                                options.composition);
  return orchestrate(options, demo::program_directory() + "/zel-demo");
}
