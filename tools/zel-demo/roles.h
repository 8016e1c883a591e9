// The processes of the demo besides the orchestrator. Each runs in a process
// of its own (the orchestrator starts them by running zel-demo again).
#ifndef TOOLS_ZEL_DEMO_ROLES_H
#define TOOLS_ZEL_DEMO_ROLES_H

namespace demo {

struct Screen {
  int width, height;
};

// Draws an animated window into a buffer of its own until the compositor says
// stop. Returns the process's exit status.
int run_client(int index, int count, Screen screen);

// The compositor's framebuffers of the screen's size: three, so that a
// frame the host may still be reading is not drawn over.
inline constexpr int kFramebufferCount = 3;

// Who composes each frame: the host, from the layer list the compositor hands
// the hardware composer, or the compositor itself, into framebuffer buffers
// that it posts.
enum class Composition { kHost, kGuest };

// Shows the clients' windows, composed as `composition` says, at the
// display's refresh unless `unpaced`, until `frames` frames (0: no limit) or
// `seconds` have passed or it is interrupted. Returns the process's exit
// status.
int run_compositor(int clients, long frames, double seconds, bool unpaced, Composition composition);

}  // namespace demo

#endif
