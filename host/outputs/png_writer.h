// PNG files of presented frames, through libpng.
#ifndef ZEL_HOST_PNG_WRITER_H
#define ZEL_HOST_PNG_WRITER_H

#include <string>

#include "frame.h"

namespace zel::host {

// Writes `frame` as an 8-bit RGB PNG, first to a new file of a fresh name
// beside `path` and then renamed over it, so that a reader never sees half a
// file and no link at a guessable name is written through. Returns false
// with `why` filled in.
bool write_png(const std::string& path, const Frame& frame, std::string& why);

}  // namespace zel::host

#endif
