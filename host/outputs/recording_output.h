// The recording (--record FILE), through libavformat, libavcodec and
// libswscale: H.264 in .mp4 or VP9 in .webm, chosen by the extension, at a
// constant frame rate of --refresh. Every tick of the refresh clock becomes
// a video frame (the last one repeated while nothing new is presented), so
// the video keeps real time; closing flushes the encoder and writes the
// trailer, so a stopped host leaves a playable file.
#ifndef ZEL_HOST_OUTPUTS_RECORDING_OUTPUT_H
#define ZEL_HOST_OUTPUTS_RECORDING_OUTPUT_H

#include <memory>
#include <string>

#include "output.h"

namespace zel::host {

std::unique_ptr<Output> make_recording_output(const std::string& path, uint32_t frames_per_second,
                                              int32_t width, int32_t height);

}  // namespace zel::host

#endif
