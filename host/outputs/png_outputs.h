// The PNG outputs: the snapshot (--snapshot, the latest frame on request and
// at exit) and the frames folder (--frames-dir, every Nth frame).
#ifndef ZEL_HOST_OUTPUTS_PNG_OUTPUTS_H
#define ZEL_HOST_OUTPUTS_PNG_OUTPUTS_H

#include <memory>
#include <string>

#include "output.h"

namespace zel::host {

std::unique_ptr<Output> make_snapshot_output(const std::string& path);
std::unique_ptr<Output> make_frames_output(const std::string& directory);

}  // namespace zel::host

#endif
