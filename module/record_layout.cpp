// The records the guest's graphics stack reads directly: every offset checked.
#include <cstddef>

#include <hardware/gralloc.h>

#define ZEL_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

static_assert(sizeof(gralloc_module_t) == 176);
ZEL_AT(gralloc_module_t, common.tag, 0);
ZEL_AT(gralloc_module_t, common.module_api_version, 4);
ZEL_AT(gralloc_module_t, common.hal_api_version, 6);
ZEL_AT(gralloc_module_t, common.id, 8);
ZEL_AT(gralloc_module_t, common.name, 12);
ZEL_AT(gralloc_module_t, common.author, 16);
ZEL_AT(gralloc_module_t, common.methods, 20);
ZEL_AT(gralloc_module_t, common.dso, 24);
ZEL_AT(gralloc_module_t, common.reserved, 28);
ZEL_AT(gralloc_module_t, registerBuffer, 128);
ZEL_AT(gralloc_module_t, unregisterBuffer, 132);
ZEL_AT(gralloc_module_t, lock, 136);
ZEL_AT(gralloc_module_t, unlock, 140);
ZEL_AT(gralloc_module_t, perform, 144);
// Seven pointer slots follow perform, all null here; device trees name the
// ones after lockAsync_ycbcr differently, so only where they begin is checked.
ZEL_AT(gralloc_module_t, lock_ycbcr, 148);
static_assert(sizeof(hw_module_methods_t) == 4);

static_assert(sizeof(alloc_device_t) == 104);
ZEL_AT(alloc_device_t, common.tag, 0);
ZEL_AT(alloc_device_t, common.version, 4);
ZEL_AT(alloc_device_t, common.module, 8);
ZEL_AT(alloc_device_t, common.reserved, 12);
ZEL_AT(alloc_device_t, common.close, 60);
ZEL_AT(alloc_device_t, alloc, 64);
ZEL_AT(alloc_device_t, free, 68);
ZEL_AT(alloc_device_t, dump, 72);
ZEL_AT(alloc_device_t, reserved_proc, 76);

static_assert(sizeof(framebuffer_device_t) == 184);
ZEL_AT(framebuffer_device_t, common.tag, 0);
ZEL_AT(framebuffer_device_t, common.version, 4);
ZEL_AT(framebuffer_device_t, common.module, 8);
ZEL_AT(framebuffer_device_t, common.reserved, 12);
ZEL_AT(framebuffer_device_t, common.close, 60);
ZEL_AT(framebuffer_device_t, flags, 64);
ZEL_AT(framebuffer_device_t, width, 68);
ZEL_AT(framebuffer_device_t, height, 72);
ZEL_AT(framebuffer_device_t, stride, 76);
ZEL_AT(framebuffer_device_t, format, 80);
ZEL_AT(framebuffer_device_t, xdpi, 84);
ZEL_AT(framebuffer_device_t, ydpi, 88);
ZEL_AT(framebuffer_device_t, fps, 92);
ZEL_AT(framebuffer_device_t, minSwapInterval, 96);
ZEL_AT(framebuffer_device_t, maxSwapInterval, 100);
ZEL_AT(framebuffer_device_t, numFramebuffers, 104);
ZEL_AT(framebuffer_device_t, reserved, 108);
ZEL_AT(framebuffer_device_t, setSwapInterval, 136);
ZEL_AT(framebuffer_device_t, setUpdateRect, 140);
ZEL_AT(framebuffer_device_t, post, 144);
ZEL_AT(framebuffer_device_t, compositionComplete, 148);
ZEL_AT(framebuffer_device_t, dump, 152);
ZEL_AT(framebuffer_device_t, enableScreen, 156);
ZEL_AT(framebuffer_device_t, reserved_proc, 160);
