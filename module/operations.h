// Every operation the module exports, and the records it exports. The
// records' slots point to these functions.
#ifndef ZEL_MODULE_OPERATIONS_H
#define ZEL_MODULE_OPERATIONS_H

#include "export.h"
#include <hardware/gralloc.h>

extern "C" {

ZEL_EXPORT extern gralloc_module_t HMI;
ZEL_EXPORT extern hw_module_methods_t zel_module_methods;

// Module entry
ZEL_EXPORT int ZelOpen(const hw_module_t* module, const char* id, hw_device_t** device);
ZEL_EXPORT int ZelGrallocOpen(const hw_module_t* module, const char* id, hw_device_t** device);
ZEL_EXPORT int ZelFramebufferOpen(const hw_module_t* module, const char* id, hw_device_t** device);
ZEL_EXPORT int ZelGrallocClose(hw_device_t* device);
ZEL_EXPORT int ZelFramebufferClose(hw_device_t* device);
ZEL_EXPORT int ZelGrallocPerform(const gralloc_module_t* module, int operation, ...);

// Buffers
ZEL_EXPORT int ZelGrallocAlloc(alloc_device_t* device, int width, int height, int format,
                               int usage, buffer_handle_t* handle, int* stride);
ZEL_EXPORT int ZelGrallocFree(alloc_device_t* device, buffer_handle_t handle);

// Buffer access
ZEL_EXPORT int ZelGrallocRegisterBuffer(const gralloc_module_t* module, buffer_handle_t handle);
ZEL_EXPORT int ZelGrallocUnregisterBuffer(const gralloc_module_t* module, buffer_handle_t handle);
ZEL_EXPORT int ZelGrallocLock(const gralloc_module_t* module, buffer_handle_t handle, int usage,
                              int l, int t, int w, int h, void** vaddr);
ZEL_EXPORT int ZelGrallocUnlock(const gralloc_module_t* module, buffer_handle_t handle);

// Framebuffer presentation
ZEL_EXPORT int ZelFramebufferPost(framebuffer_device_t* fbdev, buffer_handle_t buffer);
ZEL_EXPORT int ZelFramebufferSetSwapInterval(framebuffer_device_t* fbdev, int interval);
ZEL_EXPORT int ZelFramebufferCompositionComplete(framebuffer_device_t* fbdev);
ZEL_EXPORT int ZelFramebufferSetUpdateRect(framebuffer_device_t* fbdev, int left, int top,
                                           int width, int height);
}

#endif
