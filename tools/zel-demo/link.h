// The demo's own link between a client and the compositor, over a Unix
// socket: the client says who it is and passes its buffer handle as a native
// handle; the compositor later sends one byte to tell it to stop.
#ifndef TOOLS_ZEL_DEMO_LINK_H
#define TOOLS_ZEL_DEMO_LINK_H

#include <cstdint>

namespace demo {

struct ClientHello {
  std::int32_t index;
  std::int32_t format;
};

inline constexpr char kStop = 'S';

// Settings the orchestrator hands to the processes it starts.
inline constexpr char kCompositorSocket[] = "ZEL_DEMO_COMPOSITOR_SOCKET";
inline constexpr char kResultDescriptor[] = "ZEL_DEMO_RESULT_FD";

// Appends "role frames bytes seconds" to the orchestrator's result pipe, in
// one write.
void report_result(const char* role, long frames, long long bytes_uploaded, double seconds);

}  // namespace demo

#endif
