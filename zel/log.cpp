// TqLogPrint: one line per call, written with a single write() so that lines
// from several threads and processes never interleave.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "export.h"
#include "settings.h"
#include "support_calls.h"

namespace {

int log_descriptor() {
  static const int fd = [] {
    const char* path = std::getenv(zel::settings::kLogFile);
    if (path == nullptr || path[0] == '\0') return STDERR_FILENO;
    int opened = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    return opened >= 0 ? opened : STDERR_FILENO;
  }();
  return fd;
}

}  // namespace

extern "C" ZEL_EXPORT int TqLogPrint(int level, const char* tag, const char* format, ...) {
  const int saved_errno = errno;
  char line[2048];
  int used = std::snprintf(line, sizeof line, "%d %s: ", level, tag != nullptr ? tag : "");
  if (used < 0) used = 0;
  va_list args;
  va_start(args, format);
  int text = std::vsnprintf(line + used, sizeof line - used, format, args);
  va_end(args);
  size_t length = used + (text > 0 ? text : 0);
  if (length >= sizeof line) {  // truncated: keep the line a line
    length = sizeof line - 1;
    line[length - 1] = '\n';
  }
  ssize_t ignored = write(log_descriptor(), line, length);
  (void)ignored;
  errno = saved_errno;
  return 0;
}
