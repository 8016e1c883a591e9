// The hardware-composer interface, version 1, in the 32-bit layout the
// guest's compositor reads directly: the layer and display records that
// prepare and set take, the caller's callbacks, and the composer device.
// This project's own: nothing packages the platform's composer headers for
// this machine.
#ifndef ANDROID_INCLUDE_HARDWARE_HWCOMPOSER_H
#define ANDROID_INCLUDE_HARDWARE_HWCOMPOSER_H

#include <cutils/native_handle.h>
#include <hardware/hardware.h>
#include <hardware/hwcomposer_defs.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hwc_rect {
  int left;
  int top;
  int right;
  int bottom;
} hwc_rect_t;

typedef struct hwc_frect {
  float left;
  float top;
  float right;
  float bottom;
} hwc_frect_t;

typedef struct hwc_region {
  size_t numRects;
  hwc_rect_t const* rects;
} hwc_region_t;

typedef struct hwc_color {
  uint8_t r;
  uint8_t g;
  uint8_t b;
  uint8_t a;
} hwc_color_t;

typedef struct hwc_layer_1 {
  int32_t compositionType;  // HWC_FRAMEBUFFER and the others
  uint32_t hints;           // HWC_HINT_*, set by the composer
  uint32_t flags;           // HWC_SKIP_LAYER, set by the caller
  union {
    hwc_color_t backgroundColor;  // HWC_BACKGROUND
    struct {
      buffer_handle_t handle;
      uint32_t transform;  // HWC_TRANSFORM_*
      int32_t blending;    // HWC_BLENDING_*
      union {
        hwc_rect_t sourceCropi;
        hwc_rect_t sourceCrop;
        hwc_frect_t sourceCropf;  // what devices of version 1.3 read
      };
      hwc_rect_t displayFrame;
      hwc_region_t visibleRegionScreen;
      // Valid in set only: the composer owns (and closes) the acquire fence,
      // -1 when the buffer is ready; it answers a release fence, -1 when it
      // no longer reads the buffer.
      int acquireFenceFd;
      int releaseFenceFd;
      uint8_t planeAlpha;  // 0 to 255, from version 1.2
      uint8_t _pad[3];
    };
  };
  int32_t reserved[24 - 19];  // 96 bytes in all
} hwc_layer_1_t;

typedef void* hwc_display_t;
typedef void* hwc_surface_t;

typedef struct hwc_display_contents_1 {
  // Set by the composer in set: signalled when this frame leaves the
  // screen; -1 when nothing is left to wait for.
  int retireFenceFd;
  union {
    struct {  // version 1.0's
      hwc_display_t dpy;
      hwc_surface_t sur;
    };
    struct {  // a virtual display's output, from version 1.3
      buffer_handle_t outbuf;
      int outbufAcquireFenceFd;
    };
  };
  uint32_t flags;  // HWC_GEOMETRY_CHANGED
  size_t numHwLayers;
  hwc_layer_1_t hwLayers[0];
} hwc_display_contents_1_t;

typedef struct hwc_procs {
  void (*invalidate)(const struct hwc_procs* procs);
  // On a thread of the composer's, with the vsync's CLOCK_MONOTONIC time in
  // nanoseconds.
  void (*vsync)(const struct hwc_procs* procs, int disp, int64_t timestamp);
  void (*hotplug)(const struct hwc_procs* procs, int disp, int connected);
} hwc_procs_t;

typedef struct hwc_module {
  struct hw_module_t common;
} hwc_module_t;

typedef struct hwc_composer_device_1 {
  struct hw_device_t common;
  int (*prepare)(struct hwc_composer_device_1* dev, size_t numDisplays,
                 hwc_display_contents_1_t** displays);
  int (*set)(struct hwc_composer_device_1* dev, size_t numDisplays,
             hwc_display_contents_1_t** displays);
  int (*eventControl)(struct hwc_composer_device_1* dev, int disp, int event, int enabled);
  int (*blank)(struct hwc_composer_device_1* dev, int disp, int blank);
  int (*query)(struct hwc_composer_device_1* dev, int what, int* value);
  void (*registerProcs)(struct hwc_composer_device_1* dev, hwc_procs_t const* procs);
  void (*dump)(struct hwc_composer_device_1* dev, char* buff, int buff_len);
  int (*getDisplayConfigs)(struct hwc_composer_device_1* dev, int disp, uint32_t* configs,
                           size_t* numConfigs);
  int (*getDisplayAttributes)(struct hwc_composer_device_1* dev, int disp, uint32_t config,
                              const uint32_t* attributes, int32_t* values);
  void* reserved_proc[4];
} hwc_composer_device_1_t;

static inline int hwc_open_1(const struct hw_module_t* module, hwc_composer_device_1_t** device) {
  return module->methods->open(module, HWC_HARDWARE_COMPOSER, (struct hw_device_t**)device);
}

static inline int hwc_close_1(hwc_composer_device_1_t* device) {
  return device->common.close(&device->common);
}

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(hwc_rect_t) == 16 && sizeof(hwc_frect_t) == 16 && sizeof(hwc_region_t) == 8,
              "hwc rectangle layouts");
static_assert(sizeof(hwc_layer_1_t) == 96 && offsetof(hwc_layer_1_t, handle) == 12 &&
                  offsetof(hwc_layer_1_t, transform) == 16 &&
                  offsetof(hwc_layer_1_t, blending) == 20 &&
                  offsetof(hwc_layer_1_t, sourceCropf) == 24 &&
                  offsetof(hwc_layer_1_t, displayFrame) == 40 &&
                  offsetof(hwc_layer_1_t, visibleRegionScreen) == 56 &&
                  offsetof(hwc_layer_1_t, acquireFenceFd) == 64 &&
                  offsetof(hwc_layer_1_t, releaseFenceFd) == 68 &&
                  offsetof(hwc_layer_1_t, planeAlpha) == 72,
              "hwc_layer_1_t layout");
static_assert(offsetof(hwc_display_contents_1_t, outbuf) == 4 &&
                  offsetof(hwc_display_contents_1_t, outbufAcquireFenceFd) == 8 &&
                  offsetof(hwc_display_contents_1_t, flags) == 12 &&
                  offsetof(hwc_display_contents_1_t, numHwLayers) == 16 &&
                  offsetof(hwc_display_contents_1_t, hwLayers) == 20,
              "hwc_display_contents_1_t layout");
static_assert(sizeof(hwc_procs_t) == 12, "hwc_procs_t layout");
static_assert(sizeof(hwc_module_t) == 128, "hwc_module_t layout");
static_assert(sizeof(hwc_composer_device_1_t) == 116 &&
                  offsetof(hwc_composer_device_1_t, prepare) == 64 &&
                  offsetof(hwc_composer_device_1_t, blank) == 76 &&
                  offsetof(hwc_composer_device_1_t, getDisplayAttributes) == 96,
              "hwc_composer_device_1_t layout");
#endif

#endif
