/*
 * Sends a role's figures to the orchestrator as one text line on the descriptor named in the
 * environment, and does nothing when that setting is absent.
 */
#include "link.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace demo {

void report_result(const char* role, long frames, long long bytes_uploaded, double seconds,
                   long drawn_here) {
  const char* fd_setting = std::getenv(kResultDescriptor);
  if (fd_setting == nullptr) return;
  char line[128];
  const int length = std::snprintf(line, sizeof line, "%s %ld %lld %.3f %ld\n", role, frames,
                                     bytes_uploaded, seconds, drawn_here);
  // A line this short goes into a pipe whole, so the reports of several processes sharing it do
  // not mix.
  ssize_t ignored = write(std::atoi(fd_setting), line, length);
  (void)ignored;
}

void report_host_away(long frames, int outages, double seconds) {
  const char* fd_setting = std::getenv(kResultDescriptor);
  if (fd_setting == nullptr) return;
  char line[128];
  const int length = std::snprintf(line, sizeof line, "host-away %ld %d %.3f\n", frames, outages, seconds);
  ssize_t ignored = write(std::atoi(fd_setting), line, length);
  (void)ignored;
}

}  // namespace demo
