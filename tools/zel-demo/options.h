// zel-demo's command line: every value is checked, and a bad one is named.
#ifndef TOOLS_ZEL_DEMO_OPTIONS_H
#define TOOLS_ZEL_DEMO_OPTIONS_H

#include <cstdio>
#include <string>
#include <vector>

#include "roles.h"

namespace demo {

struct Options {
  int clients = 3;
  long frames = 0;  // no limit
  double seconds = 3;
  Screen screen{1280, 720};
  std::string host_socket;  // empty: start our own host
  bool unpaced = false;     // --unpaced: compose as fast as it goes, not at the refresh
  Composition composition = Composition::kHost;  // --composition host|guest
  std::string output = "zel-demo-last-frame.png";
  // Outputs of our own host.
  bool window = true;       // when a display is there; --no-window
  std::string record_path;  // --record FILE
  std::string vnc;          // --vnc [ADDR:]PORT
  std::string trace_path;   // --trace FILE
  // The host's output options the demo does not judge itself, as given.
  std::vector<std::string> host_output_options;
  bool show_help = false;     // --help: the usage, nothing run
  bool show_version = false;  // --version
  // Internal: the role of a process the demo started.
  std::string role;
  int index = 0;
};

constexpr int kMaxClients = 16;

// False with `error` saying what is wrong.
bool parse_options(int argc, char** argv, Options& options, std::string& error);
void print_usage(std::FILE* stream = stderr);

}  // namespace demo

#endif
