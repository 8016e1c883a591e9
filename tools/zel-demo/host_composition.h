// The compositor's way of composing on the host: it draws nothing itself,
// but hands the layer list (the desktop, then each client's newest buffer in
// its window) to the hardware composer, paced by the composer's vsync.
// Layers the composer leaves to it (none, while the host takes them all) it
// draws into a framebuffer target, as a platform's compositor does.
#ifndef TOOLS_ZEL_DEMO_HOST_COMPOSITION_H
#define TOOLS_ZEL_DEMO_HOST_COMPOSITION_H

#include <hardware/gralloc.h>
#include <hardware/hwcomposer.h>

#include <cstdint>
#include <vector>

#include "composer_session.h"
#include "layout.h"
#include "roles.h"
#include "unique_fd.h"

namespace demo {

// One layer of the list: a buffer, its pixel format and its window.
struct Window {
  buffer_handle_t handle;
  int format;
  Rect rect;
};

class HostComposition {
 public:
  // Opens the composer; false after a line saying why.
  bool open(const gralloc_module_t* module, alloc_device_t* allocator, Screen screen);
  ~HostComposition();

  // Waits for the next vsync (at most a second); false when none came.
  bool wait_for_vsync();
  // prepare and set for the desktop and `windows`, bottom first; the bytes
  // this process uploaded for it (its framebuffer target, when it drew one).
  long long compose(const std::vector<Window>& windows);
  // Frames in which the composer left layers to this process.
  long frames_drawn_here() const { return frames_drawn_here_; }

 private:
  static void on_vsync(const hwc_procs_t* procs, int display, int64_t timestamp);
  // Draws the layers left to this process into the next target, which
  // `layer` then names.
  long long draw_target(const hwc_display_contents_1_t& contents, const std::vector<Window>& all,
                        hwc_layer_1_t& layer);

  // The composer's callbacks get the address of `procs`, and find the rest from it.
  struct Callbacks {
    hwc_procs_t procs;
    HostComposition* owner;
  };
  Callbacks callbacks_{};
  zel::ComposerSession session_;
  const gralloc_module_t* module_ = nullptr;
  alloc_device_t* allocator_ = nullptr;
  Screen screen_{};
  zel::UniqueFd vsync_;  // an eventfd that counts vsyncs
  buffer_handle_t desktop_ = nullptr;
  // Framebuffer targets in turn, made when first needed, so that the host
  // never shows one being drawn.
  static constexpr int kTargets = 3;
  buffer_handle_t targets_[kTargets] = {};
  int next_target_ = 0;
  int target_retry_frames_ = 0;  // frames left before a target is asked for again
  std::vector<std::uint64_t> storage_;  // the display contents and its layers
  bool first_ = true;
  long frames_drawn_here_ = 0;
};

}  // namespace demo

#endif
