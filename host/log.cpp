#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zel::host {

void log_line(const char* format, ...) {
  const int saved = errno;
  char line[1024];
  int used = std::snprintf(line, sizeof line, "zel-host: ");
  va_list args;
  va_start(args, format);
  const int text = std::vsnprintf(line + used, sizeof line - used - 1, format, args);
  va_end(args);
  size_t length = used + (text > 0 ? static_cast<size_t>(text) : 0);
  if (length > sizeof line - 2) length = sizeof line - 2;
  line[length++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, line, length);
  (void)ignored;
  errno = saved;
}

}  // namespace zel::host
