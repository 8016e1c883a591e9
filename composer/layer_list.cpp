/*
 * Decides which of a display's layers the host composes and turns those into the host's list.
 * `choose_compositions` marks a bottom run of layers as overlays, and `build_host_list` later
 * converts the marked ones again through the same `to_host_layer` test, because a layer may have
 * changed in between. `post_target` replaces the list for a host that takes none. The functions on
 * the set side own the acquire fences: each one closed is replaced by -1 so that it cannot be
 * closed twice.
 */
#include "layer_list.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "client_buffer.h"
#include "host_calls.h"
#include "module_log.h"

namespace zel::composer {

namespace {

// A producer that never signals its fence must not stop the display for
// good: after this long the layer is shown as it is.
constexpr int kAcquireWaitMs = 3000;

// The order matters: the version and the count of ints are compared first, so the fields behind
// the header are read only from a handle of the expected layout. The host is asked last, about an
// id already known to be nonzero.
bool is_held_handle(buffer_handle_t handle) {
  if (handle == nullptr) return false;
  const ZelClientBuffer* buffer = zel_buffer(handle);
  return buffer->version == int32_t(sizeof(native_handle_t)) &&
         buffer->numFds + buffer->numInts == 19 && buffer->magic == kZelBufferMagic &&
         buffer->hostId != 0 && buffer->width > 0 && buffer->height > 0 &&
         ZelHostHoldsBuffer(buffer->hostId) != 0;
}

// The negated range test also refuses NaN, and it runs before the cast so that the cast is
// defined. 12.0 gives 12, while 12.5 and -1.0 are refused.
bool whole_pixels(float value, int32_t& out) {
  if (!(value >= 0.0f && value <= 32767.0f) || std::floor(value) != value) return false;
  out = static_cast<int32_t>(value);
  return true;
}

bool to_blending(int32_t blending, uint8_t plane_alpha, uint32_t& out) {
  switch (blending) {
    case HWC_BLENDING_NONE:
      out = ZEL_BLENDING_NONE;
      // Without blending, a plane alpha below 255 is refused; the other two modes accept any
      // alpha, which `to_host_layer` passes on to the host.
      return plane_alpha == 255;
    case HWC_BLENDING_PREMULT: out = ZEL_BLENDING_PREMULTIPLIED; return true;
    case HWC_BLENDING_COVERAGE: out = ZEL_BLENDING_COVERAGE; return true;
    default: return false;
  }
}

// Frames may start off screen, at negative coordinates, but not be empty. The limits keep a side
// to at most 65534, so the subtractions in `to_host_layer` cannot overflow.
bool within_frame_range(const hwc_rect_t& frame) {
  constexpr int kLimit = 32767;
  return frame.left >= -kLimit && frame.top >= -kLimit && frame.right <= kLimit &&
         frame.bottom <= kLimit && frame.left < frame.right && frame.top < frame.bottom;
}

// The fence is taken by reference and left at -1, so a later `drop_fences` passes over it. A
// signal that interrupts the poll starts the full wait again.
void wait_and_close(int& fence, const char* caller) {
  if (fence < 0) return;
  pollfd ready{fence, POLLIN, 0};
  int got;
  do {
    got = poll(&ready, 1, kAcquireWaitMs);
  } while (got < 0 && errno == EINTR);
  if (got == 0)
    ZEL_FAILURE_LINE(caller, "an acquire fence did not signal within %d ms; the layer is shown\n",
                     kAcquireWaitMs);
  close(fence);
  fence = -1;
}

}  // namespace

bool to_host_layer(const hwc_layer_1_t& layer, ZelComposeLayer& out) {
  if (!is_held_handle(layer.handle) || layer.transform > 7) return false;
  const ZelClientBuffer* buffer = zel_buffer(layer.handle);
  const hwc_frect_t& crop = layer.sourceCropf;
  int32_t left, top, right, bottom;
  if (!whole_pixels(crop.left, left) || !whole_pixels(crop.top, top) ||
      !whole_pixels(crop.right, right) || !whole_pixels(crop.bottom, bottom) || left >= right ||
      top >= bottom || right > buffer->width || bottom > buffer->height)
    return false;
  const hwc_rect_t& frame = layer.displayFrame;
  if (!within_frame_range(frame)) return false;
  // A quarter turn swaps the sides: a crop of 100x50 needs a frame of 50x100 with it and 100x50
  // without. Any other size would mean scaling, so the layer is refused.
  const bool quarter_turn = (layer.transform & HWC_TRANSFORM_ROT_90) != 0;
  const int32_t shown_width = quarter_turn ? bottom - top : right - left;
  const int32_t shown_height = quarter_turn ? right - left : bottom - top;
  if (frame.right - frame.left != shown_width || frame.bottom - frame.top != shown_height)
    return false;
  uint32_t blending = 0;
  if (!to_blending(layer.blending, layer.planeAlpha, blending)) return false;
  out = ZelComposeLayer{buffer->hostId, left,         top,        right,
                        bottom,         frame.left,   frame.top,  frame.right,
                        frame.bottom,   blending,     layer.planeAlpha, layer.transform,
                        0};
  return true;
}

void choose_compositions(hwc_display_contents_1_t& contents, uint32_t max_layers) {
  // The layers the caller may give either way; the framebuffer target is its own.
  size_t own = 0;
  size_t composable = 0;
  bool prefix = true;
  for (size_t i = 0; i < contents.numHwLayers; ++i) {
    hwc_layer_1_t& layer = contents.hwLayers[i];
    if (layer.compositionType == HWC_FRAMEBUFFER_TARGET) continue;
    ++own;
    // Only the verdict counts here; the converted layer is discarded. The first failure ends the
    // prefix, so a layer above it stays with the caller even if the host could compose it.
    ZelComposeLayer unused;
    if (prefix && (layer.flags & HWC_SKIP_LAYER) == 0 && to_host_layer(layer, unused))
      ++composable;
    else
      prefix = false;
  }
  // A list with a layer left to the caller ends with the target, which takes a place.
  size_t overlays = composable;
  // One place is kept for the target whenever the caller draws something. With room for 4, four
  // composable layers out of four all become overlays, but five out of five give min(5, 3) = 3 and
  // leave two to the caller. Zero is handled apart because `max_layers - 1` would wrap.
  if (composable < own || composable > max_layers)
    overlays = max_layers == 0 ? 0 : std::min<size_t>(composable, max_layers - 1);
  size_t placed = 0;
  for (size_t i = 0; i < contents.numHwLayers; ++i) {
    hwc_layer_1_t& layer = contents.hwLayers[i];
    if (layer.compositionType == HWC_FRAMEBUFFER_TARGET) continue;
    layer.hints = 0;
    layer.compositionType = placed++ < overlays ? HWC_OVERLAY : HWC_FRAMEBUFFER;
  }
}

int build_host_list(hwc_display_contents_1_t& contents, ZelComposeLayer* layers,
                    uint32_t capacity, const char* caller) {
  uint32_t count = 0;
  bool caller_drew = false;
  int failure = 0;
  // A failure is recorded rather than returned, so the loop goes on to close the remaining fences.
  // A refused layer does not advance `count`, so its slot is reused.
  const auto add = [&](const hwc_layer_1_t& layer) {
    if (count >= capacity) failure = -E2BIG;
    else if (!to_host_layer(layer, layers[count])) failure = -EINVAL;
    else ++count;
  };
  hwc_layer_1_t* target = nullptr;
  for (size_t i = 0; i < contents.numHwLayers; ++i) {
    hwc_layer_1_t& layer = contents.hwLayers[i];
    layer.releaseFenceFd = -1;
    switch (layer.compositionType) {
      case HWC_OVERLAY:
        wait_and_close(layer.acquireFenceFd, caller);
        add(layer);
        break;
      case HWC_FRAMEBUFFER_TARGET:
        target = &layer;
        break;
      default:
        // Drawn by the caller into the target, whose fence covers it.
        caller_drew = true;
        if (layer.acquireFenceFd >= 0) close(layer.acquireFenceFd);
        layer.acquireFenceFd = -1;
        break;
    }
  }
  // The target is handled after the loop so that it lands on top wherever it stood in the list.
  // Its fence is closed even when the caller drew nothing, but then it is not added, as it would
  // lie over the overlays.
  if (target != nullptr) {
    wait_and_close(target->acquireFenceFd, caller);
    if (caller_drew) add(*target);
  } else if (caller_drew) {
    failure = -EINVAL;
  }
  // The frame is on the host's display when set returns.
  contents.retireFenceFd = -1;
  return failure != 0 ? failure : static_cast<int>(count);
}

int post_target(hwc_display_contents_1_t& contents, const char* caller) {
  buffer_handle_t target = nullptr;
  for (size_t i = 0; i < contents.numHwLayers; ++i) {
    hwc_layer_1_t& layer = contents.hwLayers[i];
    if (layer.compositionType == HWC_FRAMEBUFFER_TARGET) {
      wait_and_close(layer.acquireFenceFd, caller);
      target = layer.handle;
    }
  }
  // This must follow the loop: it closes fences without waiting, and the target's has to be waited
  // for first.
  drop_fences(contents);
  // The host shows the display-sized buffer uploaded last: the target's unlock was it.
  return target != nullptr ? ctlPostFramebuffer() : 0;
}

void drop_fences(hwc_display_contents_1_t& contents) {
  for (size_t i = 0; i < contents.numHwLayers; ++i) {
    hwc_layer_1_t& layer = contents.hwLayers[i];
    if (layer.acquireFenceFd >= 0) close(layer.acquireFenceFd);
    layer.acquireFenceFd = -1;
    layer.releaseFenceFd = -1;
  }
  contents.retireFenceFd = -1;
}

}  // namespace zel::composer
