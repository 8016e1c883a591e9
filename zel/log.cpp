// TqLogPrint: one line per call, written with a single write() so that lines
// from several threads and processes never interleave. Each line begins
// with the time (unless the journal stamps it), then the tag and the level
// in words: "2027-01-04T16:22:01.123Z ZEL error: ...".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "export.h"
#include "log_time.h"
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

bool stamps_time() {
  static const bool stamps = !zel::goes_to_journal(log_descriptor());
  return stamps;
}

const char* level_word(int level) {
  switch (level) {
    case ZEL_LEVEL_FAILURE: return "error";
    case ZEL_LEVEL_REJECTED: return "warning";
    case ZEL_LEVEL_TRACE: return "trace";
    default: return nullptr;
  }
}

}  // namespace

extern "C" ZEL_EXPORT int TqLogPrint(int level, const char* tag, const char* format, ...) {
  const int saved_errno = errno;
  char line[2048];
  size_t used = stamps_time() ? zel::format_log_time(line, sizeof line) : 0;
  const char* word = level_word(level);
  const int decoration =
      word != nullptr
          ? std::snprintf(line + used, sizeof line - used, "%s %s: ", tag != nullptr ? tag : "", word)
          : std::snprintf(line + used, sizeof line - used, "%s level %d: ", tag != nullptr ? tag : "",
                          level);
  if (decoration > 0) used += static_cast<size_t>(decoration);
  if (used >= sizeof line) used = sizeof line - 1;  // a tag too long for a line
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
