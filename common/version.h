// The version every program of the project reports with --version.
#ifndef ZEL_COMMON_VERSION_H
#define ZEL_COMMON_VERSION_H

namespace zel {

inline constexpr char kVersion[] = "0.1.0";

}  // namespace zel

#endif
