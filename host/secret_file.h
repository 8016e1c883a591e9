// Passwords come from files, never from the command line, where every local
// user could read them in the process list.
#ifndef ZEL_HOST_SECRET_FILE_H
#define ZEL_HOST_SECRET_FILE_H

#include <cstddef>
#include <string>

namespace zel::host {

// The first line of the regular file at `path` (without its CR, LF); false
// with `why` when it cannot be read, is not a regular file or the line is
// empty. Opened without blocking, so that a FIFO there cannot hold the start.
bool read_secret_file(const std::string& path, std::string& secret, std::string& why);

// Whether `given` is `secret`, in a time that tells nothing of how much of
// it was right.
bool same_secret(const std::string& given, const std::string& secret);

}  // namespace zel::host

#endif
