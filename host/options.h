// zel-host's command line.
#ifndef ZEL_HOST_OPTIONS_H
#define ZEL_HOST_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "budgets.h"
#include "outputs/output_options.h"

namespace zel::host {

inline constexpr uint32_t kMaxServingThreads = 256;

struct Options {
  std::string socket_path;        // --socket; else ZEL_HOST_SOCKET; else the default
  bool allow_other_users = false; // --allow-other-users
  int32_t display_width = 1280;   // --display WxH; 0x0 for auto: the first guest's screen
  int32_t display_height = 720;
  int32_t gl_transport = 0;       // --gl-transport N
  bool inspect = false;           // --inspect: answer the inspection requests
  bool exit_when_idle = false;    // --exit-when-idle: stop when the last guest leaves
  bool replace = false;           // --replace: take over the socket from the host there
  uint32_t serving_threads = 0;   // --serving-threads N (at most kMaxServingThreads); 0: the default
  // --status-every S: the status line every S seconds; 0: every 5 s while an output is on, else never.
  uint32_t status_every_seconds = 0;
  // --without-passrights: take in and close descriptors that guests send, as
  // on a kernel that cannot refuse them (for testing that path).
  bool without_passrights = false;
  // --unpaced: compose every layer list as it comes, not at most once per
  // refresh (for measuring).
  bool unpaced = false;
  std::string metrics_address;    // --metrics [ADDR:]PORT; empty: no metrics
  uint16_t metrics_port = 0;
  std::string metrics_password_file;  // --metrics-password-file FILE; empty: the page asks for none
  Budgets budgets;                // what the guests may make the host hold
  OutputOptions outputs;          // what is done with the presented frames
};

// The options, or nothing with `error` saying why (or empty after --help,
// when the usage has been printed).
std::optional<Options> parse_options(int argc, char** argv, std::string& error);
// Prints the usage to `stream`.
void print_usage(std::FILE* stream);

}  // namespace zel::host

#endif
