// The framebuffer device ("fb0"): display geometry from the Linux framebuffer
// device, frames through the host transport.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "host_calls.h"
#include "module_log.h"
#include "operations.h"

namespace {

constexpr char kOpenName[] = "ZelFramebufferOpen";

struct ScreenSize {
  std::uint32_t xres, yres;
};

// Opens the device file for the one query it serves and closes it again on
// every path; errno is kept across the close for the caller's status.
std::optional<ScreenSize> query_screen(int& status) {
  int fd = open("/dev/graphics/fb0", O_RDWR, 0);
  if (fd < 0) fd = open("/dev/fb0", O_RDWR, 0);
  if (fd < 0) {
    ZEL_FAILURE_LINE(kOpenName, "Unable to open /dev/graphics/fb0 or /dev/fb0\n");
    status = zel::negated_errno_or(-ENODEV);
    return std::nullopt;
  }
  fb_var_screeninfo info{};
  if (ioctl(fd, FBIOGET_VSCREENINFO, &info) == -1) {
    ZEL_FAILURE_LINE(kOpenName, "ioctl FBIOGET_VSCREENINFO failed\n");
    status = zel::negated_errno_or(-EIO);
    const int saved = errno;
    close(fd);
    errno = saved;
    return std::nullopt;
  }
  close(fd);
  return ScreenSize{info.xres, info.yres};
}

}  // namespace

extern "C" {

int ZelFramebufferOpen(const hw_module_t* module, const char* id, hw_device_t** device) {
  int status = 0;
  const std::optional<ScreenSize> screen = query_screen(status);
  if (!screen) return status;

  auto* fbdev = static_cast<framebuffer_device_t*>(tq_malloc(sizeof(framebuffer_device_t)));
  if (fbdev == nullptr) return -ENOMEM;
  std::memset(fbdev, 0, sizeof *fbdev);
  fbdev->common.tag = HARDWARE_DEVICE_TAG;
  fbdev->common.version = 1;
  fbdev->common.module = const_cast<hw_module_t*>(module);
  fbdev->common.close = ZelFramebufferClose;
  fbdev->flags = 0;
  fbdev->width = screen->xres;
  fbdev->height = screen->yres;
  fbdev->stride = static_cast<int>(screen->xres);
  fbdev->format = HAL_PIXEL_FORMAT_RGBA_8888;
  fbdev->xdpi = 160.0f;
  fbdev->ydpi = 160.0f;
  fbdev->minSwapInterval = 1;
  fbdev->maxSwapInterval = 1;
  fbdev->fps = ZelGetGlTransport() != 0 ? 1000.0f : 60.0f;
  fbdev->setSwapInterval = ZelFramebufferSetSwapInterval;
  fbdev->post = ZelFramebufferPost;
  fbdev->compositionComplete = ZelFramebufferCompositionComplete;
  *device = &fbdev->common;
  ZEL_CALL_TRACE(kOpenName, "(module %p, id \"%s\", fbdevp %p): fbdev %p\n",
            static_cast<const void*>(module), id, static_cast<void*>(device),
            static_cast<void*>(fbdev));
  return 0;
}

int ZelFramebufferClose(hw_device_t* device) {
  ZEL_CALL_TRACE("ZelFramebufferClose", "(fbdev %p)\n", static_cast<void*>(device));
  tq_free(device);
  return 0;
}

}
