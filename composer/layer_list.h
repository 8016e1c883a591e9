// What the host composes of a display's layers. prepare leaves to the host
// (HWC_OVERLAY) the bottom layers it can compose, as many as its list takes,
// and everything from the first one it cannot upwards to the caller
// (HWC_FRAMEBUFFER), who draws those into the framebuffer target; set then
// sends the overlays and, above them, that target. Since every overlay lies
// below every layer the caller draws, the target (cleared where the caller
// drew nothing) composes last, and no hint is needed.
#ifndef ZEL_COMPOSER_LAYER_LIST_H
#define ZEL_COMPOSER_LAYER_LIST_H

#include <hardware/hwcomposer.h>

#include <cstdint>

#include "composer_calls.h"

namespace zel::composer {

// The layer as the host would compose it, or false when the host cannot: a
// buffer that is no handle of this module held by this process, a crop that
// is not whole pixels within the buffer, a frame that the host would have to
// scale, a blending or transform it does not know.
bool to_host_layer(const hwc_layer_1_t& layer, ZelComposeLayer& out);

// prepare's choices for one display, given the most layers the host's list
// takes (0: the host composes nothing).
void choose_compositions(hwc_display_contents_1_t& contents, uint32_t max_layers);

// set's list for one display, bottom first, into `layers` (room for
// `capacity`, the host's most); its count, or -EINVAL when a layer chosen
// for the host no longer qualifies, -E2BIG when the list outgrew `capacity`.
// Waits for and closes every acquire fence, and answers every release fence
// and the retire fence with -1: set returns only once the host no longer
// reads the buffers.
int build_host_list(hwc_display_contents_1_t& contents, ZelComposeLayer* layers,
                    uint32_t capacity, const char* caller);

// Closes the display's fences unread and answers -1 for its own.
void drop_fences(hwc_display_contents_1_t& contents);

// For a host that composes no lists: the caller drew every layer into the
// framebuffer target, which goes to the host as a framebuffer post. Waits
// for the target's fence; 0, or the post's status.
int post_target(hwc_display_contents_1_t& contents, const char* caller);

}  // namespace zel::composer

#endif
