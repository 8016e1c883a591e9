// Where guest and host meet: the setting that names the socket, and the
// default when it is unset.
#ifndef ZEL_PROTOCOL_SOCKET_PATH_H
#define ZEL_PROTOCOL_SOCKET_PATH_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zel::wire {

inline constexpr char kSocketSetting[] = "ZEL_HOST_SOCKET";

// Beside the socket the host keeps the key of the tags that let guests bring
// their buffers back (host/store/hold_tags.h): a host started later on the
// same socket reads it there. Whoever removes the socket's directory removes
// it too.
inline constexpr char kHoldKeyFile[] = "holds.key";

// "/tmp/zel-host-<real uid>/host.sock"; the host creates the directory, 0700.
inline std::string default_socket_path() {
  char path[64];
  std::snprintf(path, sizeof path, "/tmp/zel-host-%u/host.sock", static_cast<unsigned>(getuid()));
  return path;
}

// The setting when it is set and not empty, else the default.
inline std::string configured_socket_path() {
  const char* configured = std::getenv(kSocketSetting);
  return configured != nullptr && configured[0] != '\0' ? configured : default_socket_path();
}

}  // namespace zel::wire

#endif
