/*
 * Turns the command line into an Options in one left-to-right pass, writing each accepted value
 * straight into the caller's struct and stopping at the first argument it can't accept. Switches
 * are handled first, then options kept as text for the host, then options with a value that is
 * checked or stored here. Rules that involve several options wait until the whole line has been
 * read, because options may come in any order. On failure the caller gets the message in `error`,
 * and the struct may already hold values from earlier arguments.
 */
#include "options.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "option_text.h"

namespace demo {

namespace {

// `low` and `high` must not be negative: both are cast to uint64_t, where -1 would become a huge
// bound. The result fits a long because `high` is one. `value` is left alone when the text is
// refused.
bool whole_number(const std::string& text, long low, long high, long& value) {
  uint64_t number = 0;
  if (!zel::parse_whole_number(text.c_str(), uint64_t(low), uint64_t(high), number)) return false;
  value = static_cast<long>(number);
  return true;
}

// The screen is replaced only after both sides have passed, so a refused size leaves the previous
// one, and the 8192 limit keeps the casts to int exact.
bool size(const std::string& text, Screen& screen) {
  uint64_t w = 0, h = 0;
  if (!zel::parse_size(text.c_str(), 16, 8192, w, h)) return false;
  screen = {static_cast<int>(w), static_cast<int>(h)};
  return true;
}

}  // namespace

// The client limit is filled in from kMaxClients, so the text follows the constant. `--role` and
// `--index` are accepted by parse_options but not listed here, since they are for processes the
// demo starts itself.
void print_usage(std::FILE* stream) {
  std::fprintf(stream,
               "usage: zel-demo [options]\n"
               "  --clients N     client applications, 1 to %d (default 3)\n"
               "  --frames N      stop after N frames (default: no limit)\n"
               "  --seconds S     stop after S seconds (default 3)\n"
               "  --size WxH      virtual screen size, sides 16 to 8192 (default 1280x720)\n"
               "  --unpaced       compose as fast as possible, not at the screen's refresh\n"
               "                  rate (for measuring; our own host composes every frame too)\n"
               "  --composition host|guest\n"
               "                  who composes the frames: the host, from the layers the\n"
               "                  hardware composer hands it (default), or the compositor\n"
               "                  on the guest's CPU, posting framebuffers\n"
               "  --host SOCKET   use the zel-host listening there instead of starting one\n"
               "  --output FILE   where our own host writes the last frame (default\n"
               "                  zel-demo-last-frame.png)\n"
               "  --no-window     no live window (one opens when a display is available)\n"
               "  --record FILE   record the run: H.264 in .mp4 or VP9 in .webm\n"
               "  --vnc PORT      let VNC viewers on this machine watch ([ADDR:]PORT)\n"
               "  --trace FILE    write a frame timeline (Chrome trace JSON)\n"
               "  --web [ADDR:]PORT  a browser view on http://ADDR:PORT/ (default ADDR 127.0.0.1)\n"
               "  --window-scale S, --window-title TEXT, --refresh HZ, --vnc-password-file FILE\n"
               "                  passed to our own host (see zel-host --help)\n"
               "  --help, --version\n",
               kMaxClients);
}

// A repeated option overwrites its earlier value, except those kept for the host, which
// accumulate.
bool parse_options(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--no-window") {
      o.window = false;
      continue;
    }
    if (flag == "--unpaced") {
      o.unpaced = true;
      continue;
    }
    // Returns at once, so later arguments aren't looked at and the `--host` conflict check is
    // skipped. A bad argument standing before this one is still reported first.
    if (flag == "--help" || flag == "-h" || flag == "--version") {
      (flag == "--version" ? o.show_version : o.show_help) = true;
      return true;
    }
    // This table and the chain of branches below must agree: a name only here would have its value
    // swallowed without effect, and a branch without its name here would never be reached.
    static const char* const kWithValue[] = {"--clients", "--frames", "--seconds", "--size",
                                             "--host",    "--output", "--record",  "--vnc",
                                             "--trace",   "--role",   "--index",
                                             "--composition"};
    // Options of the host's outputs that its own checks judge.
    static const char* const kForTheHost[] = {"--window-scale", "--window-title", "--refresh",
                                              "--vnc-password-file", "--web"};
    bool for_host = false;
    for (const char* name : kForTheHost) for_host = for_host || flag == name;
    if (for_host) {
      // An empty value counts as missing. Text that looks like an option is still taken as the
      // value, so `--window-title --unpaced` sets the title to "--unpaced".
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        error = flag + " needs a value";
        return false;
      }
      // Only the verdict of the check matters; the parsed number is dropped and the text is passed
      // on as typed.
      double scale = 0;
      // Checked here too: without a window the host is not given it.
      if (flag == "--window-scale" && !zel::parse_window_scale(argv[i + 1], scale)) {
        error = flag + " " + argv[i + 1] + ": " + zel::kWindowScaleWanted;
        return false;
      }
      // Flag and value become two neighbouring elements, ready to be used as arguments: `--refresh
      // 60` adds "--refresh" and then "60". The increment steps over the value so that the loop
      // doesn't read it as an option.
      o.host_output_options.insert(o.host_output_options.end(), {flag, argv[++i]});
      continue;
    }
    bool known = false;
    for (const char* name : kWithValue) known = known || flag == name;
    if (!known) {
      error = "unknown option " + flag;
      return false;
    }
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      error = flag + " needs a value";
      return false;
    }
    const std::string value = argv[++i];
    // Returns false so that a branch can report and leave in one statement. `--clients 20` gives
    // "--clients 20: wants a number of clients from 1 to 16".
    const auto wrong = [&](const char* wanted) {
      error = flag + " " + value + ": " + wanted;
      return false;
    };
    long number = 0;
    if (flag == "--clients") {
      if (!whole_number(value, 1, kMaxClients, number))
        return wrong(("wants a number of clients from 1 to " + std::to_string(kMaxClients)).c_str());
      o.clients = static_cast<int>(number);
    } else if (flag == "--frames") {
      if (!whole_number(value, 0, LONG_MAX, number)) return wrong("wants a number of frames (0: no limit)");
      o.frames = number;
    } else if (flag == "--seconds") {
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      // The end pointer catches trailing text such as "3s", and isfinite catches "inf" and "nan",
      // which strtod accepts. The upper bound is refused with the same message.
      if (*end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
        return wrong("wants a number of seconds above 0");
      o.seconds = seconds;
    } else if (flag == "--size") {
      if (!size(value, o.screen)) return wrong("wants WxH with sides from 16 to 8192");
    } else if (flag == "--host") {
      o.host_socket = value;
    } else if (flag == "--output") {
      o.output = value;
    } else if (flag == "--record") {
      o.record_path = value;
    } else if (flag == "--vnc") {
      o.vnc = value;
    } else if (flag == "--trace") {
      o.trace_path = value;
    } else if (flag == "--composition") {
      // Both words are checked before the choice below, which would otherwise take anything but
      // "host" as guest.
      if (value != "host" && value != "guest") return wrong("wants host or guest");
      o.composition = value == "host" ? Composition::kHost : Composition::kGuest;
    } else if (flag == "--role") {
      o.role = value;
    } else if (flag == "--index") {
      // Indexes count from 0, so with 16 clients at most the last one is 15.
      if (!whole_number(value, 0, kMaxClients - 1, number)) return wrong("is not a client index");
      o.index = static_cast<int>(number);
    }
  }
  // These settings only mean something for a host the demo starts, so giving them with `--host` is
  // an error rather than being silently ignored.
  if (!o.host_socket.empty() && (!o.record_path.empty() || !o.vnc.empty() || !o.trace_path.empty() ||
                                 !o.host_output_options.empty())) {
    error = "--record, --vnc, --trace and the host's output options are for the demo's own host, "
            "not for one given with --host";
    return false;
  }
  return true;
}

}  // namespace demo
