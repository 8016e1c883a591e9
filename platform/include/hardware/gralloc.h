// The gralloc module and allocator device records, in their 32-bit layouts.
// This project's own, as hardware.h.
#ifndef ANDROID_GRALLOC_INTERFACE_H
#define ANDROID_GRALLOC_INTERFACE_H

#include <cutils/native_handle.h>
#include <hardware/fb.h>
#include <hardware/hardware.h>
#include <system/graphics.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GRALLOC_HARDWARE_MODULE_ID "gralloc"
#define GRALLOC_HARDWARE_GPU0 "gpu0"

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

typedef struct gralloc_module_t {
  hw_module_t common;
  int (*registerBuffer)(const struct gralloc_module_t* module, buffer_handle_t handle);
  int (*unregisterBuffer)(const struct gralloc_module_t* module, buffer_handle_t handle);
  int (*lock)(const struct gralloc_module_t* module, buffer_handle_t handle, int usage, int l,
              int t, int w, int h, void** vaddr);
  int (*unlock)(const struct gralloc_module_t* module, buffer_handle_t handle);
  int (*perform)(const struct gralloc_module_t* module, int operation, ...);
  void* lock_ycbcr;
  void* lockAsync;
  void* unlockAsync;
  void* lockAsync_ycbcr;
  void* reserved_proc[3];
} gralloc_module_t;

typedef struct alloc_device_t {
  hw_device_t common;
  int (*alloc)(struct alloc_device_t* dev, int w, int h, int format, int usage,
               buffer_handle_t* handle, int* stride);
  int (*free)(struct alloc_device_t* dev, buffer_handle_t handle);
  void (*dump)(struct alloc_device_t* dev, char* buff, int buff_len);
  void* reserved_proc[7];
} alloc_device_t;

#ifdef __cplusplus
}
static_assert(sizeof(gralloc_module_t) == 176 && offsetof(gralloc_module_t, registerBuffer) == 128,
              "gralloc_module_t layout");
static_assert(sizeof(alloc_device_t) == 104 && offsetof(alloc_device_t, alloc) == 64,
              "alloc_device_t layout");
#endif

#endif
