// The gralloc module and device records, in their 32-bit layouts.
#ifndef PLATFORM_GRALLOC_RECORDS_H
#define PLATFORM_GRALLOC_RECORDS_H

#include "hardware_module.h"
#include "native_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

// The id is what a caller passes to hw_get_module; the other two are device names for the module's
// open method, "gpu0" for an alloc_device_t and "fb0" for a framebuffer_device_t.
#define GRALLOC_HARDWARE_MODULE_ID "gralloc"
#define GRALLOC_HARDWARE_GPU0 "gpu0"
#define GRALLOC_HARDWARE_FB0 "fb0"

// Software reads and writes are four-bit fields, not separate flags, so mask before comparing:
// 0x33 & 0x0F gives 3, which is READ_OFTEN, while testing the bit of READ_RARELY (2) would also
// succeed for READ_OFTEN. The hardware usages are single bits and can be combined freely.
enum {
  GRALLOC_USAGE_SW_READ_NEVER = 0x00000000,
  GRALLOC_USAGE_SW_READ_RARELY = 0x00000002,
  GRALLOC_USAGE_SW_READ_OFTEN = 0x00000003,
  GRALLOC_USAGE_SW_READ_MASK = 0x0000000F,
  GRALLOC_USAGE_SW_WRITE_NEVER = 0x00000000,
  GRALLOC_USAGE_SW_WRITE_RARELY = 0x00000020,
  GRALLOC_USAGE_SW_WRITE_OFTEN = 0x00000030,
  GRALLOC_USAGE_SW_WRITE_MASK = 0x000000F0,
  GRALLOC_USAGE_HW_TEXTURE = 0x00000100,
  GRALLOC_USAGE_HW_RENDER = 0x00000200,
  GRALLOC_USAGE_HW_2D = 0x00000400,
  GRALLOC_USAGE_HW_COMPOSER = 0x00000800,
  GRALLOC_USAGE_HW_FB = 0x00001000,
};

enum {
  HAL_PIXEL_FORMAT_RGBA_8888 = 1,
  HAL_PIXEL_FORMAT_RGBX_8888 = 2,
  HAL_PIXEL_FORMAT_RGB_888 = 3,
  HAL_PIXEL_FORMAT_RGB_565 = 4,
  HAL_PIXEL_FORMAT_BGRA_8888 = 5,
};

// common must stay first, because the loader hands out a hw_module_t pointer that the caller casts
// to this type. Callers find a function by its position: twelve pointer slots follow common, 48
// bytes in the 32-bit layout, and the untyped ones hold their places.
typedef struct gralloc_module_t {
  hw_module_t common;
  int (*registerBuffer)(const struct gralloc_module_t* module, buffer_handle_t handle);
  int (*unregisterBuffer)(const struct gralloc_module_t* module, buffer_handle_t handle);
  int (*lock)(const struct gralloc_module_t* module, buffer_handle_t handle, int usage, int l,
              int t, int w, int h, void** vaddr);
  int (*unlock)(const struct gralloc_module_t* module, buffer_handle_t handle);
  // The arguments depend on the operation and the compiler checks none of them, so caller and
  // module must agree on their types.
  int (*perform)(const struct gralloc_module_t* module, int operation, ...);
  void* lock_ycbcr;
  void* lockAsync;
  void* unlockAsync;
  void* lockAsync_ycbcr;
  void* reserved_proc[3];
} gralloc_module_t;

typedef struct alloc_device_t {
  hw_device_t common;
  // Both handle and stride are results. The stride counts pixels and may exceed w, so rows are
  // found with it: at 4 bytes a pixel, a stride of 1280 puts rows 5120 bytes apart.
  int (*alloc)(struct alloc_device_t* dev, int w, int h, int format, int usage,
               buffer_handle_t* handle, int* stride);
  int (*free)(struct alloc_device_t* dev, buffer_handle_t handle);
  void (*dump)(struct alloc_device_t* dev, char* buff, int buff_len);
  void* reserved_proc[7];
} alloc_device_t;

// Eighteen four-byte fields, the seven reserved ones included, lie between common and
// setSwapInterval, so adding or removing one shifts every function pointer after it.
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
#endif

#endif
