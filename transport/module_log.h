// The module's side of the log convention. Every line carries the tag "ZEL"
// and one of three levels (support_calls.h); each writer below fixes the
// level and the prefix of its kind of line, and the format passed to it is
// the text after the prefix:
//
//   ZEL_CALL_TRACE(name, ...)          level 3, "[tid] name: ", only while tracing
//   ZEL_REJECTION_LINE(name, ...)      level 2, "[tid] name: "
//   ZEL_THREAD_FAILURE_LINE(name, ...) level 1, "[tid] name: "
//   ZEL_FAILURE_LINE(name, ...)        level 1, "name: "
//
// The format reaches TqLogPrint whole, prefix included, with the thread id
// (asked only when the line is written) and the name as its first arguments.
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

#define ZEL_THREAD_LINE_(level, name, fmt, ...)                                          \
  TqLogPrint(level, zel::kLogTag, "[%d] %s: " fmt, static_cast<int>(gettid()), name, \
             ##__VA_ARGS__)

#define ZEL_CALL_TRACE(name, fmt, ...)                                               \
  do {                                                                              \
    if (zel::tracing_enabled()) ZEL_THREAD_LINE_(ZEL_LEVEL_TRACE, name, fmt, ##__VA_ARGS__); \
  } while (0)

#define ZEL_REJECTION_LINE(name, fmt, ...) \
  ZEL_THREAD_LINE_(ZEL_LEVEL_REJECTED, name, fmt, ##__VA_ARGS__)

#define ZEL_THREAD_FAILURE_LINE(name, fmt, ...) \
  ZEL_THREAD_LINE_(ZEL_LEVEL_FAILURE, name, fmt, ##__VA_ARGS__)

#define ZEL_FAILURE_LINE(name, fmt, ...) \
  TqLogPrint(ZEL_LEVEL_FAILURE, zel::kLogTag, "%s: " fmt, name, ##__VA_ARGS__)

#endif
