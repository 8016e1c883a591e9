// zel-host's log: one line per call on stderr, "zel-host: ...".
#ifndef ZEL_HOST_LOG_H
#define ZEL_HOST_LOG_H

namespace zel::host {

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zel::host

#endif
