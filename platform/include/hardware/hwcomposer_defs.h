// Constants of the hardware-composer interface (version 1): module and
// device ids, composition types, blendings, transforms, queries, display
// attributes and events. This project's own: nothing packages the platform's
// composer headers for this machine.
#ifndef ANDROID_INCLUDE_HARDWARE_HWCOMPOSER_DEFS_H
#define ANDROID_INCLUDE_HARDWARE_HWCOMPOSER_DEFS_H

#include <hardware/hardware.h>
#include <stdint.h>
#include <system/graphics.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HWC_HEADER_VERSION 1

#define HWC_MODULE_API_VERSION_0_1 HARDWARE_MODULE_API_VERSION(0, 1)

#define HWC_DEVICE_API_VERSION_1_0 HARDWARE_DEVICE_API_VERSION_2(1, 0, HWC_HEADER_VERSION)
#define HWC_DEVICE_API_VERSION_1_1 HARDWARE_DEVICE_API_VERSION_2(1, 1, HWC_HEADER_VERSION)
#define HWC_DEVICE_API_VERSION_1_2 HARDWARE_DEVICE_API_VERSION_2(1, 2, HWC_HEADER_VERSION)
#define HWC_DEVICE_API_VERSION_1_3 HARDWARE_DEVICE_API_VERSION_2(1, 3, HWC_HEADER_VERSION)

#define HWC_HARDWARE_MODULE_ID "hwcomposer"
#define HWC_HARDWARE_COMPOSER "composer"

enum { HWC_EGL_ERROR = -1 };

// hwc_layer_1_t::hints, set by the composer in prepare.
enum {
  HWC_HINT_TRIPLE_BUFFER = 0x00000001,
  HWC_HINT_CLEAR_FB = 0x00000002,
};

// hwc_layer_1_t::flags, set by the caller.
enum {
  HWC_SKIP_LAYER = 0x00000001,
};

// hwc_display_contents_1_t::flags
enum {
  HWC_GEOMETRY_CHANGED = 0x00000001,
};

// hwc_layer_1_t::compositionType
enum {
  HWC_FRAMEBUFFER = 0,         // drawn into the framebuffer target by the caller
  HWC_OVERLAY = 1,             // composed by the composer
  HWC_BACKGROUND = 2,          // a solid colour, when the composer supports it
  HWC_FRAMEBUFFER_TARGET = 3,  // the buffer the caller drew its layers into
};

// hwc_layer_1_t::blending
enum {
  HWC_BLENDING_NONE = 0x0100,
  HWC_BLENDING_PREMULT = 0x0105,
  HWC_BLENDING_COVERAGE = 0x0405,
};

// hwc_layer_1_t::transform
enum {
  HWC_TRANSFORM_FLIP_H = HAL_TRANSFORM_FLIP_H,
  HWC_TRANSFORM_FLIP_V = HAL_TRANSFORM_FLIP_V,
  HWC_TRANSFORM_ROT_90 = HAL_TRANSFORM_ROT_90,
  HWC_TRANSFORM_ROT_180 = HAL_TRANSFORM_ROT_180,
  HWC_TRANSFORM_ROT_270 = HAL_TRANSFORM_ROT_270,
};

// What query() answers.
enum {
  HWC_BACKGROUND_LAYER_SUPPORTED = 0,
  HWC_VSYNC_PERIOD = 1,  // deprecated by getDisplayAttributes
  HWC_DISPLAY_TYPES_SUPPORTED = 2,
};

// What getDisplayAttributes() answers; a list of them ends with
// HWC_DISPLAY_NO_ATTRIBUTE.
enum {
  HWC_DISPLAY_NO_ATTRIBUTE = 0,
  HWC_DISPLAY_VSYNC_PERIOD = 1,  // nanoseconds
  HWC_DISPLAY_WIDTH = 2,         // pixels
  HWC_DISPLAY_HEIGHT = 3,
  HWC_DISPLAY_DPI_X = 4,  // dots per thousand inches
  HWC_DISPLAY_DPI_Y = 5,
};

// eventControl()'s events.
enum {
  HWC_EVENT_VSYNC = 0,
};

// Displays, and their bits in the answer to HWC_DISPLAY_TYPES_SUPPORTED.
enum {
  HWC_DISPLAY_PRIMARY = 0,
  HWC_DISPLAY_EXTERNAL = 1,
  HWC_DISPLAY_VIRTUAL = 2,
  HWC_NUM_PHYSICAL_DISPLAY_TYPES = 2,
  HWC_NUM_DISPLAY_TYPES = 3,
};
enum {
  HWC_DISPLAY_PRIMARY_BIT = 1 << HWC_DISPLAY_PRIMARY,
  HWC_DISPLAY_EXTERNAL_BIT = 1 << HWC_DISPLAY_EXTERNAL,
  HWC_DISPLAY_VIRTUAL_BIT = 1 << HWC_DISPLAY_VIRTUAL,
};

#ifdef __cplusplus
}
#endif

#endif
