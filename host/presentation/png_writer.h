// PNG files of presented frames, through libpng.
#ifndef ZEL_HOST_PNG_WRITER_H
#define ZEL_HOST_PNG_WRITER_H

#include <string>

#include "frame.h"

namespace zel::host {

// Writes `frame` as an 8-bit RGB PNG, first to "<path>.tmp" and then renamed
// over `path`, so that a reader never sees half a file. Returns false with
// `why` filled in.
bool write_png(const std::string& path, const Frame& frame, std::string& why);

}  // namespace zel::host

#endif
