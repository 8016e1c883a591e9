// The time that begins every log line of the host and of libzel, so that
// lines of both sides can be laid side by side. A service manager's journal
// stamps each line itself: a stderr that goes there gets none.
#ifndef ZEL_COMMON_LOG_TIME_H
#define ZEL_COMMON_LOG_TIME_H

#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zel {

// Whether `fd` is the stream the journal gave this process as stdout or
// stderr (it names that stream's device and inode in JOURNAL_STREAM).
inline bool goes_to_journal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  struct stat info {};
  return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
         fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

inline constexpr size_t kLogTimeLength = sizeof "2027-01-04T16:22:01.123Z " - 1;

// Writes the UTC time now, "2027-01-04T16:22:01.123Z ", into `out` (at least
// kLogTimeLength + 1 bytes); returns the bytes written.
inline size_t format_log_time(char* out, size_t size) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  const int written = std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ ",
                                    parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                                    parts.tm_hour, parts.tm_min, parts.tm_sec,
                                    static_cast<long>(now.tv_nsec / 1000000));
  return written > 0 && size_t(written) < size ? size_t(written) : 0;
}

// `line` without the time that format_log_time() put at its start, if any.
inline std::string_view without_log_time(std::string_view line) {
  const bool stamped = line.size() >= kLogTimeLength && line[4] == '-' && line[10] == 'T' &&
                       line[kLogTimeLength - 2] == 'Z' && line[kLogTimeLength - 1] == ' ';
  return stamped ? line.substr(kLogTimeLength) : line;
}

}  // namespace zel

#endif
