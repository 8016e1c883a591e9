// The environment settings libzel.so reads. Each is read when first needed.
#ifndef ZEL_LIB_SETTINGS_H
#define ZEL_LIB_SETTINGS_H

namespace zel::settings {

// ZEL_LOG_FILE: file that log lines are appended to; stderr when unset.
inline constexpr char kLogFile[] = "ZEL_LOG_FILE";
// ZEL_TRACE: call traces are written when set to anything but "" or "0".
inline constexpr char kTrace[] = "ZEL_TRACE";

// ZEL_GL_TRANSPORT: what ZelGetGlTransport reports while no host answers.
inline constexpr char kGlTransport[] = "ZEL_GL_TRANSPORT";
// ZEL_HOST_SOCKET (named by the protocol): the host's socket path.
// ZEL_HOST_TIMEOUT_MS: how long a call waits for the host (default 2000).
inline constexpr char kHostTimeout[] = "ZEL_HOST_TIMEOUT_MS";

// ZEL_NO_UPDATE_RING: when set, updates go as messages, not through the
// connection's update ring (for measuring one beside the other).
inline constexpr char kNoUpdateRing[] = "ZEL_NO_UPDATE_RING";
// True when the variable is set to anything but "" or "0".
bool flag(const char* name);

}  // namespace zel::settings

#endif
