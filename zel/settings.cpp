/*
 * Looks up on/off environment settings afresh on each call.
 */
#include "settings.h"

#include <cstdlib>
#include <cstring>

namespace zel::settings {

bool flag(const char* name) {
  const char* value = std::getenv(name);
  // Even "00" and "false" count as on.
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace zel::settings
