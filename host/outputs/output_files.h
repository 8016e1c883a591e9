// Where the outputs write: files and folders that may lie where other local
// users can write too. No output follows a link to its file, writes into a
// file it did not make for itself, or leaves frames in a folder others can
// read. Each failure says why with the path in `why`.
#ifndef ZEL_HOST_OUTPUTS_OUTPUT_FILES_H
#define ZEL_HOST_OUTPUTS_OUTPUT_FILES_H

#include <string>

#include "unique_fd.h"

namespace zel::host {

// `path` made afresh for writing, 0600: never through a link (O_NOFOLLOW),
// and in place of an existing file only when that is a regular file of this
// user with no other name, which is then removed (whoever still writes it
// writes on into a file of no name). Nothing when that cannot be, or the
// file cannot be made.
UniqueFd open_output_file(const std::string& path, std::string& why);

// Whether a file can later be written at `path` (replaced by rename): an
// existing one must be a regular file of this user, not a link.
bool check_output_path(const std::string& path, std::string& why);

// Whether files can be made in `folder`, an existing folder.
bool writable_folder(const std::string& folder, std::string& why);

// A folder for output files: created 0700 when missing; an existing one
// must be a folder (not a link) of this user and closed to others.
bool prepare_output_folder(const std::string& path, std::string& why);

// A new file beside `path` under a fresh name (O_EXCL, 0600), for writing
// before it is renamed over `path`; its name goes to `temporary`.
UniqueFd create_beside(const std::string& path, std::string& temporary, std::string& why);

}  // namespace zel::host

#endif
