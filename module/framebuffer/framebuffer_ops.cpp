// The framebuffer device's operations. Presenting is one host call that names
// no buffer; nothing is kept between frames.
#include "client_buffer.h"
#include "host_calls.h"
#include "module_log.h"
#include "operations.h"

extern "C" {

int ZelFramebufferPost(framebuffer_device_t* fbdev, buffer_handle_t buffer) {
  ZEL_CALL_TRACE("ZelFramebufferPost", "(fbdev %p, buffer %p)\n", static_cast<void*>(fbdev),
            static_cast<const void*>(buffer));
  if (buffer == nullptr || (zel_buffer(buffer)->usage & GRALLOC_USAGE_HW_FB) == 0) return -EINVAL;
  ctlPostFramebuffer();
  return 0;
}

int ZelFramebufferSetSwapInterval(framebuffer_device_t* fbdev, int interval) {
  ZEL_CALL_TRACE("ZelFramebufferSetSwapInterval", "(fbdev %p, interval %d)\n",
            static_cast<void*>(fbdev), interval);
  return 0;
}

int ZelFramebufferCompositionComplete(framebuffer_device_t* fbdev) {
  ZEL_CALL_TRACE("ZelFramebufferCompositionComplete", "(fbdev %p)\n", static_cast<void*>(fbdev));
  return 0;
}

int ZelFramebufferSetUpdateRect(framebuffer_device_t* fbdev, int left, int top, int width,
                                int height) {
  ZEL_CALL_TRACE("ZelFramebufferSetUpdateRect",
            "(fbdev %p, left %d, top %d, width %d, height %d)\n", static_cast<void*>(fbdev), left,
            top, width, height);
  if (left < 0 || top < 0 || width <= 0 || height <= 0) return -EINVAL;
  return 0;
}

}
