/*
 * Parses the command-line options of the frame outputs and checks that they fit together.
 * parse_output_option() handles one argument at a time and judges only that option's own value;
 * finish_output_options() must run after the last of them, since options may come in any order and
 * its rules compare several. An empty path or address stands for an output that is off, which is
 * why empty values are refused during parsing.
 */
#include "output_options.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "option_text.h"

namespace zel::host {

// The ranges in this text are written out by hand and must be kept in step with the limits tested
// in parse_output_option().
const char kOutputUsage[] =
    "frame outputs (each off unless given):\n"
    "  --snapshot FILE        PNG of the latest frame, written at exit and on SIGUSR1\n"
    "  --frames-dir DIR       PNG of every Nth frame into DIR (with --every N)\n"
    "  --every N              see --frames-dir (default 1 when --frames-dir is given)\n"
    "  --refresh HZ           pace of the window, the VNC display and the recording\n"
    "                         (1 to 240, default 60)\n"
    "  --window               show the display in a window (needs an X display); once\n"
    "                         closed, SIGUSR2 opens it again\n"
    "  --window-scale S       window pixels per display pixel (0.25 to 8, fractions too,\n"
    "                         default 1); a window larger than the screen is scaled to fit\n"
    "  --window-title TEXT    the start of the window's title (default zel-host)\n"
    "  --exit-on-close        closing the window stops the host\n"
    "  --vnc [ADDR:]PORT      let VNC viewers watch (view-only); ADDR defaults to\n"
    "                         127.0.0.1, any other address needs a password\n"
    "  --web [ADDR:]PORT      a browser view (view-only, noVNC's page) on http://ADDR:PORT/;\n"
    "                         ADDR defaults to 127.0.0.1, any other address needs a password\n"
    "  --vnc-password-file FILE  the VNC and browser view password: the file's first line\n"
    "  --vnc-max-viewers N    VNC viewers watching at once (1 to 64, default 8)\n"
    "  --record FILE          record the display: H.264 in .mp4 or VP9 in .webm\n"
    "  --trace FILE           write a frame timeline (Chrome trace JSON)\n";

namespace {

// `value` is left untouched on failure. The cast loses nothing, because `high` itself fits in 32
// bits.
bool parse_number(const char* text, uint32_t low, uint32_t high, uint32_t& value) {
  uint64_t number = 0;
  if (!parse_whole_number(text, low, high, number)) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

bool ends_with(const std::string& text, const char* tail) {
  const size_t length = std::strlen(tail);
  // The comparison is strict, so a bare ".mp4" with no name before it does not match. Case counts
  // too: "a.MP4" is refused.
  return text.size() > length && text.compare(text.size() - length, length, tail) == 0;
}

bool parse_address(const std::string& text, std::string& address_out, uint16_t& port_out) {
  const size_t colon = text.rfind(':');
  std::string address = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  if (address == "localhost") address = "127.0.0.1";
  in_addr parsed{};
  uint32_t port = 0;
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  const std::string port_text = colon == std::string::npos ? text : text.substr(colon + 1);
  if (!parse_number(port_text.c_str(), 1, 65535, port)) return false;
  address_out = address;
  port_out = static_cast<uint16_t>(port);
  return true;
}

bool is_loopback(const std::string& address) {
  in_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

}  // namespace

// `i` moves forward only when a value is consumed, leaving it on the last argument used; the
// caller's loop steps on from there. With kNotMine it is unchanged, so another parser can try the
// same argument.
OptionMatch parse_output_option(int argc, char** argv, int& i, OutputOptions& options,
                                std::string& error) {
  const std::string option = argv[i];
  if (option == "--window") {
    options.window = true;
    return OptionMatch::kTaken;
  }
  if (option == "--exit-on-close") {
    options.exit_on_close = true;
    return OptionMatch::kTaken;
  }
  // Each name here needs a branch in the chain below; without one its value would be accepted and
  // silently ignored.
  static const char* const kWithValue[] = {"--snapshot", "--frames-dir", "--every", "--refresh",
                                           "--window-scale", "--window-title", "--vnc", "--web", "--vnc-password-file",
                                           "--vnc-max-viewers",
                                           "--record", "--trace"};
  bool known = false;
  for (const char* name : kWithValue) known = known || option == name;
  if (!known) return OptionMatch::kNotMine;
  // The bound is tested before argv[i + 1] is read. Whatever follows is taken as the value, even
  // another option: "--snapshot --window" names a file "--window".
  if (i + 1 >= argc || argv[i + 1][0] == '\0') {
    error = option + " needs a value";
    return OptionMatch::kRefused;
  }
  const std::string value = argv[++i];
  // Builds messages such as "--refresh 500: wants a rate from 1 to 240 Hz".
  auto refuse = [&](const char* what) {
    error = option + " " + value + ": " + what;
    return OptionMatch::kRefused;
  };
  if (option == "--snapshot") {
    options.snapshot_path = value;
  } else if (option == "--frames-dir") {
    options.frames_dir = value;
  } else if (option == "--every") {
    // Zero is refused because finish_output_options() reads a zero every_nth_frame as "not given".
    if (!parse_number(value.c_str(), 1, UINT32_MAX, options.every_nth_frame))
      return refuse("wants a number above 0");
  } else if (option == "--refresh") {
    if (!parse_number(value.c_str(), 1, 240, options.refresh_hz))
      return refuse("wants a rate from 1 to 240 Hz");
  } else if (option == "--window-scale") {
    if (!parse_window_scale(value.c_str(), options.window_scale)) return refuse(kWindowScaleWanted);
  } else if (option == "--window-title") {
    options.window_title = value;
  } else if (option == "--vnc") {
    if (!parse_address(value, options.vnc_address, options.vnc_port))
      return refuse("wants [ADDR:]PORT with an IPv4 address and a port from 1 to 65535");
  } else if (option == "--web") {
    if (!parse_address(value, options.web_address, options.web_port))
      return refuse("wants [ADDR:]PORT with an IPv4 address and a port from 1 to 65535");
  } else if (option == "--vnc-password-file") {
    options.vnc_password_file = value;
  } else if (option == "--vnc-max-viewers") {
    // The limit comes from kMaxVncViewers, but the message spells out 64, so the two have to
    // change together.
    if (!parse_number(value.c_str(), 1, kMaxVncViewers, options.vnc_max_viewers))
      return refuse("wants a number of viewers from 1 to 64");
  } else if (option == "--record") {
    // The ending is settled here, so an unsupported format is reported before any output starts.
    if (!ends_with(value, ".mp4") && !ends_with(value, ".webm"))
      return refuse("wants a file ending in .mp4 (H.264) or .webm (VP9)");
    options.record_path = value;
  } else if (option == "--trace") {
    options.trace_path = value;
  }
  return OptionMatch::kTaken;
}

// Besides checking, this fills in the default for --every, so it has to run before the options
// reach the pipeline.
bool finish_output_options(OutputOptions& options, std::string& error) {
  if (options.frames_dir.empty() && options.every_nth_frame != 0) {
    error = "--every is for --frames-dir";
    return false;
  }
  // FramePipeline::present() divides by this number whenever a frames folder is set, so it must
  // not stay zero then.
  if (options.every_nth_frame == 0 && !options.frames_dir.empty()) options.every_nth_frame = 1;
  if (!options.vnc_password_file.empty() && options.vnc_address.empty() && options.web_address.empty()) {
    error = "--vnc-password-file is for --vnc and --web";
    return false;
  }
  for (const auto& [option, address] : {std::pair<const char*, const std::string&>{"--vnc", options.vnc_address},
                                        {"--web", options.web_address}}) {
    if (!address.empty() && !is_loopback(address) && options.vnc_password_file.empty()) {
      error = std::string(option) + " " + address +
              " is not a loopback address: viewers from other machines need a password "
              "(--vnc-password-file FILE)";
      return false;
    }
  }
  if (!options.vnc_address.empty() && options.vnc_address == options.web_address &&
      options.vnc_port == options.web_port) {
    error = "--vnc and --web want ports of their own";
    return false;
  }
  // These are recognised by differing from their defaults, so "--window-scale 1" without --window
  // passes unnoticed. The title literal must match the default in OutputOptions, or every start
  // without --window would be refused.
  if ((options.window_scale != 1 || options.exit_on_close || options.window_title != "zel-host") &&
      !options.window) {
    error = "--window-scale, --window-title and --exit-on-close are for --window";
    return false;
  }
  return true;
}

}  // namespace zel::host
