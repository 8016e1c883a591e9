// The framebuffer device record, in its 32-bit layout. This project's own, as
// hardware.h.
#ifndef ANDROID_FB_INTERFACE_H
#define ANDROID_FB_INTERFACE_H

#include <cutils/native_handle.h>
#include <hardware/hardware.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GRALLOC_HARDWARE_FB0 "fb0"

typedef struct framebuffer_device_t {
  hw_device_t common;
  uint32_t flags;
  uint32_t width;
  uint32_t height;
  int stride;
  int format;
  float xdpi;
  float ydpi;
  float fps;
  int minSwapInterval;
  int maxSwapInterval;
  int numFramebuffers;
  int reserved[7];
  int (*setSwapInterval)(struct framebuffer_device_t* window, int interval);
  int (*setUpdateRect)(struct framebuffer_device_t* window, int left, int top, int width,
                       int height);
  int (*post)(struct framebuffer_device_t* dev, buffer_handle_t buffer);
  int (*compositionComplete)(struct framebuffer_device_t* dev);
  void (*dump)(struct framebuffer_device_t* dev, char* buff, int buff_len);
  int (*enableScreen)(struct framebuffer_device_t* dev, int enable);
  void* reserved_proc[6];
} framebuffer_device_t;

#ifdef __cplusplus
}
static_assert(sizeof(framebuffer_device_t) == 184 && offsetof(framebuffer_device_t, post) == 144,
              "framebuffer_device_t layout");
#endif

#endif
