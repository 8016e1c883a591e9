// zel-host: the host renderer that guest processes reach through libzel.so.
#include <cstdio>
#include <string>

#include "log.h"
#include "options.h"
#include "server.h"

// Under the leak checker: the display and desktop-bus libraries behind the
// window keep allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libSDL2\nleak:libdbus-1\nleak:libX11\nleak:libxcb\n";
}

int main(int argc, char** argv) {
  std::string error;
  const std::optional<zel::host::Options> options = zel::host::parse_options(argc, argv, error);
  if (!options) {
    if (error.empty()) return 0;
    std::fprintf(stderr, "zel-host: %s\n", error.c_str());
    zel::host::print_usage(stderr);
    return 2;
  }
  int status = 1;
  {
    zel::host::Server server(*options);
    if (server.start()) status = server.run();
  }
  zel::host::flush_log();
  return status;
}
