// The command-line options of the frame outputs, kept apart from the
// serving options: each output is off unless its option is given.
#ifndef ZEL_HOST_OUTPUTS_OUTPUT_OPTIONS_H
#define ZEL_HOST_OUTPUTS_OUTPUT_OPTIONS_H

#include <cstdint>
#include <string>

#include "option_text.h"

namespace zel::host {

// Each viewer holds a descriptor the VNC library can wait on (below 1024),
// kept for it from the start.
inline constexpr uint32_t kMaxVncViewers = 64;

struct OutputOptions {
  std::string snapshot_path;  // --snapshot FILE: latest frame, at exit and on SIGUSR1
  std::string frames_dir;     // --frames-dir DIR with --every N
  uint32_t every_nth_frame = 0;
  uint32_t refresh_hz = 60;   // --refresh HZ: the pace of the live outputs
  bool window = false;        // --window
  double window_scale = 1;    // --window-scale S: window pixels per display pixel, fractions too
  std::string window_title = "zel-host";  // --window-title TEXT: the title's start
  bool exit_on_close = false; // --exit-on-close
  std::string vnc_address;    // --vnc [ADDR:]PORT; empty: no VNC
  uint16_t vnc_port = 0;
  std::string web_address;    // --web [ADDR:]PORT: the browser view; empty: none
  uint16_t web_port = 0;
  std::string vnc_password_file;  // --vnc-password-file FILE (VNC and the browser view)
  uint32_t vnc_max_viewers = 8;   // --vnc-max-viewers N
  std::string record_path;    // --record FILE (.mp4 or .webm)
  std::string trace_path;     // --trace FILE

  bool any_live() const {
    return window || !vnc_address.empty() || !web_address.empty() || !record_path.empty();
  }
};

// Takes argv[i] (and its value, advancing `i`) when it is an output option.
// kRefused comes with `error` saying what is wrong.
OptionMatch parse_output_option(int argc, char** argv, int& i, OutputOptions& options,
                                std::string& error);
// Checks the options together once all are read; false with `error`.
bool finish_output_options(OutputOptions& options, std::string& error);

extern const char kOutputUsage[];

}  // namespace zel::host

#endif
