// The module's side of the log convention: every line carries the tag "ZEL";
// call traces are gated by the tracing flags, failure and rejection lines are
// not. Formats passed here are the text after the prefix.
#ifndef ZEL_TRANSPORT_MODULE_LOG_H
#define ZEL_TRANSPORT_MODULE_LOG_H

#include <errno.h>
#include <unistd.h>

#include "support_calls.h"

namespace zel {

inline constexpr char kLogTag[] = "ZEL";

// Runs the lazy set-up of the tracing flags first, as every trace point must.
inline bool tracing_enabled() {
  if (__atomic_load_n(&_ZelTracingInited, __ATOMIC_ACQUIRE) == 0) ZelUtilsTracingInit();
  return __atomic_load_n(&_ZelTracingEnabled, __ATOMIC_ACQUIRE) != 0;
}

// errno negated, or `fallback` when errno says nothing: a failure must never
// read as success.
inline int negated_errno_or(int fallback) { return errno > 0 ? -errno : fallback; }

}  // namespace zel

// "[tid] Name: ..." call trace, written only while tracing is enabled.
#define ZEL_TRACE(name, fmt, ...)                                                         \
  do {                                                                                    \
    if (zel::tracing_enabled())                                                           \
      TqLogPrint(ZEL_LOG_TRACE, zel::kLogTag, "[%d] %s: " fmt, static_cast<int>(gettid()), \
                 name, ##__VA_ARGS__);                                                    \
  } while (0)

// "[tid] Name: ..." line at `level`, always written.
#define ZEL_LOG_THREAD(level, name, fmt, ...)                                            \
  TqLogPrint(level, zel::kLogTag, "[%d] %s: " fmt, static_cast<int>(gettid()), name, \
             ##__VA_ARGS__)

// "Name: ..." failure line, always written.
#define ZEL_LOG_FAILURE(name, fmt, ...) \
  TqLogPrint(ZEL_LOG_FAILURE, zel::kLogTag, "%s: " fmt, name, ##__VA_ARGS__)

#endif
