// The demo's own link between a client and the compositor, over a Unix
// socket: the client says who it is and passes its two buffer handles as
// native handles. Then, one byte each, the client hands over the buffer it
// has finished (its index), the compositor hands back the one it showed
// before, and at the end the compositor tells the client to stop.
#ifndef TOOLS_ZEL_DEMO_LINK_H
#define TOOLS_ZEL_DEMO_LINK_H

#include <cstdint>

namespace demo {

struct ClientHello {
  std::int32_t index;
  std::int32_t format;
};

inline constexpr char kStop = 'S';
inline constexpr int kBuffers = 2;  // each client's

// Settings the orchestrator hands to the processes it starts.
inline constexpr char kCompositorSocket[] = "ZEL_DEMO_COMPOSITOR_SOCKET";
inline constexpr char kResultDescriptor[] = "ZEL_DEMO_RESULT_FD";
// The socket of a host the demo did not start, which the compositor watches.
inline constexpr char kWatchedHost[] = "ZEL_DEMO_WATCHED_HOST";

// Appends "role frames bytes seconds drawn_here" to the orchestrator's result
// pipe, in one write; `drawn_here` counts the frames the compositor composed
// itself, in part or whole.
void report_result(const char* role, long frames, long long bytes_uploaded, double seconds,
                   long drawn_here = 0);
// Appends "host-away frames outages seconds": the frames posted while no
// host listened, how often the host went away and for how long in all.
void report_host_away(long frames, int outages, double seconds);

}  // namespace demo

#endif
