// zel-host's command line.
#ifndef ZEL_HOST_OPTIONS_H
#define ZEL_HOST_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "outputs/output_options.h"

namespace zel::host {

struct Options {
  std::string socket_path;        // --socket; else ZEL_HOST_SOCKET; else the default
  bool allow_other_users = false; // --allow-other-users
  int32_t display_width = 1280;   // --display WxH
  int32_t display_height = 720;
  uint64_t max_buffer_bytes = uint64_t{1} << 30;  // --max-buffer-bytes
  int32_t gl_transport = 0;       // --gl-transport N
  bool inspect = false;           // --inspect: answer the inspection requests
  bool exit_when_idle = false;    // --exit-when-idle: stop when the last guest leaves
  OutputOptions outputs;          // what is done with the presented frames
};

// The options, or nothing with `error` saying why (or empty after --help,
// when the usage has been printed).
std::optional<Options> parse_options(int argc, char** argv, std::string& error);
// Prints the usage to `stream`.
void print_usage(std::FILE* stream);

}  // namespace zel::host

#endif
