// zel-host's command line.
#ifndef ZEL_HOST_OPTIONS_H
#define ZEL_HOST_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>

namespace zel::host {

struct Options {
  std::string socket_path;        // --socket; else ZEL_HOST_SOCKET; else the default
  bool allow_other_users = false; // --allow-other-users
  int32_t display_width = 1280;   // --display WxH
  int32_t display_height = 720;
  uint64_t max_buffer_bytes = uint64_t{1} << 30;  // --max-buffer-bytes
  int32_t gl_transport = 0;       // --gl-transport N
  std::string snapshot_path;      // --snapshot FILE: latest frame, at exit and on SIGUSR1
  std::string frames_dir;         // --frames-dir DIR with --every N
  uint32_t every_nth_frame = 0;
  bool inspect = false;           // --inspect: answer the inspection requests
};

// The options, or nothing with `error` saying why (or empty after --help,
// when the usage has been printed).
std::optional<Options> parse_options(int argc, char** argv, std::string& error);

}  // namespace zel::host

#endif
