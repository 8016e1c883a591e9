// zel-host: the host renderer that guest processes reach through libzel.so.
#include <cstdio>
#include <string>

#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
  std::string error;
  const std::optional<zel::host::Options> options = zel::host::parse_options(argc, argv, error);
  if (!options) {
    if (error.empty()) return 0;
    std::fprintf(stderr, "zel-host: %s\n", error.c_str());
    zel::host::print_usage(stderr);
    return 2;
  }
  zel::host::Server server(*options);
  if (!server.start()) return 1;
  return server.run();
}
