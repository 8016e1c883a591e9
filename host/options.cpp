/*
 * Builds the host's options from the command line, starting from the configured socket path. Each
 * argument is offered to the output options, then to the budget options, and only then compared
 * with the names handled here. Checks that involve more than one option wait until all arguments
 * are read. No result together with an error text means a refused command line; no result with an
 * empty error means that help or the version was printed, and main exits with 0.
 */
#include "options.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "option_text.h"
#include "socket_path.h"
#include "version.h"

namespace zel::host {

namespace {

// Plain text that nothing ties to the parser: a changed default, range or option name must be
// changed here too.
constexpr char kUsage[] =
    "usage: zel-host [options]\n"
    "  --socket PATH          where guests connect (default: $ZEL_HOST_SOCKET, else\n"
    "                         /tmp/zel-host-<uid>/host.sock)\n"
    "  --allow-other-users    accept guests of other users\n"
    "  --display WxH|auto     display size (default 1280x720); auto: the first guest's screen\n"
    "  --gl-transport N       what guests are told about GL transport (default 0)\n"
    "  --exit-when-idle       stop when the last guest has left\n"
    "  --replace              take over the socket from the host listening there and\n"
    "                         stop that host once this one listens (an upgrade)\n"
    "  --serving-threads N    threads that serve guests (default: one per connection one user\n"
    "                         may make, at least one per processor)\n"
    "  --status-every S       print the status line every S seconds (default: every 5 s\n"
    "                         while an output is on, else on SIGUSR1 and at exit)\n"
    "  --unpaced              compose every layer list as it comes, not at most once per\n"
    "                         refresh (for measuring)\n"
    "  --metrics [ADDR:]PORT  serve Prometheus metrics at http://ADDR:PORT/metrics\n"
    "                         (ADDR defaults to 127.0.0.1)\n"
    "  --metrics-password-file FILE  the page asks for this password (HTTP basic\n"
    "                         authentication, any user name): the file's first line\n"
    "  --help, --version\n";

// Both sides are parsed into 64-bit numbers and limited to 16384, so the casts lose nothing. On
// failure width and height keep their old values.
bool parse_display(const char* text, int32_t& width, int32_t& height) {
  uint64_t w = 0, h = 0;
  if (!parse_size(text, 1, 16384, w, h)) return false;
  width = static_cast<int32_t>(w);
  height = static_cast<int32_t>(h);
  return true;
}

}  // namespace

void print_usage(std::FILE* stream) {
  std::fputs(kUsage, stream);
  std::fputs(kBudgetUsage, stream);
  std::fputs(kOutputUsage, stream);
}

// When an option is repeated, the later value replaces the earlier one for the options handled
// here.
std::optional<Options> parse_options(int argc, char** argv, std::string& error) {
  Options options;
  options.socket_path = wire::configured_socket_path();
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t number = 0;
    // Steps over the value, so that the loop does not read it as the next option. An empty value
    // counts as missing. For "--socket" as the last argument this sets "--socket needs a value"
    // and returns false.
    auto takes_value = [&] {
      if (value == nullptr || *value == '\0') error = option + " needs a value";
      ++i;
      return value != nullptr && *value != '\0';
    };
    // A parser that refuses must leave a text in `error`, since main takes an empty one for
    // success.
    switch (parse_output_option(argc, argv, i, options.outputs, error)) {
      case OptionMatch::kTaken: continue;
      case OptionMatch::kRefused: return std::nullopt;
      case OptionMatch::kNotMine: break;
    }
    switch (parse_budget_option(argc, argv, i, options.budgets, error)) {
      case OptionMatch::kTaken: continue;
      case OptionMatch::kRefused: return std::nullopt;
      case OptionMatch::kNotMine: break;
    }
    if (option == "--help" || option == "-h") {
      print_usage(stdout);
      // Cleared so that main exits with 0 rather than printing the usage again as an error.
      // Arguments after this one are not looked at, but a bad one before it has already been
      // refused.
      error.clear();
      return std::nullopt;
    } else if (option == "--version") {
      std::printf("zel-host %s\n", kVersion);
      error.clear();
      return std::nullopt;
    } else if (option == "--replace") {
      options.replace = true;
    } else if (option == "--unpaced") {
      options.unpaced = true;
    } else if (option == "--exit-when-idle") {
      options.exit_when_idle = true;
    } else if (option == "--allow-other-users") {
      options.allow_other_users = true;
    } else if (option == "--inspect") {  // for tests, as --without-passrights; not in the usage
      options.inspect = true;
    } else if (option == "--socket") {
      if (!takes_value()) return std::nullopt;
      options.socket_path = value;
    } else if (option == "--display") {
      if (!takes_value()) return std::nullopt;
      if (std::strcmp(value, "auto") == 0) {
        // Zero sides stand for auto; WxH cannot produce them, as its sides start at 1.
        options.display_width = options.display_height = 0;
      } else if (!parse_display(value, options.display_width, options.display_height)) {
        error = "--display wants WxH with sides from 1 to 16384, or auto";
        return std::nullopt;
      }
    } else if (option == "--metrics") {
      if (!takes_value()) return std::nullopt;
      if (!parse_address_and_port(value, options.metrics_address, options.metrics_port)) {
        error = "--metrics wants [ADDR:]PORT with an IPv4 address and a port from 1 to 65535";
        return std::nullopt;
      }
    } else if (option == "--metrics-password-file") {
      if (!takes_value()) return std::nullopt;
      options.metrics_password_file = value;
    } else if (option == "--without-passrights") {
      options.without_passrights = true;
    } else if (option == "--serving-threads") {
      // A missing value ends up here as well, and this message replaces the one takes_value set,
      // so the user sees the range in both cases.
      if (!takes_value() || !parse_whole_number(value, 1, kMaxServingThreads, number)) {
        error = "--serving-threads wants a number from 1 to " +
                std::to_string(kMaxServingThreads);
        return std::nullopt;
      }
      options.serving_threads = static_cast<uint32_t>(number);
    } else if (option == "--status-every") {
      if (!takes_value() || !parse_whole_number(value, 1, 86400, number)) {
        error = "--status-every wants a number of seconds from 1 to 86400";
        return std::nullopt;
      }
      options.status_every_seconds = static_cast<uint32_t>(number);
    } else if (option == "--gl-transport") {
      // The upper limit keeps the cast to int32_t below from overflowing.
      if (!takes_value() || !parse_whole_number(value, 0, INT32_MAX, number)) {
        error = "--gl-transport wants a number";
        return std::nullopt;
      }
      options.gl_transport = static_cast<int32_t>(number);
    } else {
      error = "unknown option " + option + " (see --help)";
      return std::nullopt;
    }
  }
  if (!finish_output_options(options.outputs, error)) return std::nullopt;
  // Checked after the loop, so that the password file may be named before --metrics. An empty
  // address is taken to mean that --metrics was not given.
  if (!options.metrics_password_file.empty() && options.metrics_address.empty()) {
    error = "--metrics-password-file is for --metrics";
    return std::nullopt;
  }
  // A Unix socket address on Linux has 108 bytes for the path, including the terminating zero, so
  // 107 characters still fit. The check also covers a path that came from the configured default
  // rather than from --socket.
  if (options.socket_path.size() >= 108) {
    error = "socket path is too long for a Unix socket";
    return std::nullopt;
  }
  return options;
}

}  // namespace zel::host
