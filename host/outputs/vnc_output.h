// The remote viewer (--vnc [ADDR:]PORT), through libvncserver: any VNC
// client can watch the display. Viewing only: input from viewers is
// dropped. Loopback unless another address is given, and then only with a
// password (--vnc-password-file), which the options check.
#ifndef ZEL_HOST_OUTPUTS_VNC_OUTPUT_H
#define ZEL_HOST_OUTPUTS_VNC_OUTPUT_H

#include <memory>

#include "output.h"
#include "output_options.h"
#include "viewer_door.h"

namespace zel::host {

// `handed`: the doors' sockets of the host this one replaces, if any.
std::unique_ptr<Output> make_vnc_output(const OutputOptions& options, int32_t width, int32_t height,
                                        DoorSockets handed);

}  // namespace zel::host

#endif
