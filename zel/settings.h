// The environment settings libzel.so reads. Each is read when first needed.
#ifndef ZEL_LIB_SETTINGS_H
#define ZEL_LIB_SETTINGS_H

namespace zel::settings {

// ZEL_LOG_FILE: file that log lines are appended to; stderr when unset.
inline constexpr char kLogFile[] = "ZEL_LOG_FILE";
// ZEL_TRACE: call traces are written when set to anything but "" or "0".
inline constexpr char kTrace[] = "ZEL_TRACE";

// True when the variable is set to anything but "" or "0".
bool flag(const char* name);

}  // namespace zel::settings

#endif
