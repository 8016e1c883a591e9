// The live window (--window), through SDL2: the display at its size times
// --window-scale, titled with the size, the frame rate and the connected
// guests. Closing it closes only the window, unless --exit-on-close.
#ifndef ZEL_HOST_OUTPUTS_WINDOW_OUTPUT_H
#define ZEL_HOST_OUTPUTS_WINDOW_OUTPUT_H

#include <memory>

#include "output.h"
#include "output_options.h"

namespace zel::host {

std::unique_ptr<Output> make_window_output(const OutputOptions& options, int32_t width, int32_t height);

}  // namespace zel::host

#endif
