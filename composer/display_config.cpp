/*
 * Fills a `DisplayConfig` from the framebuffer device's size plus a fixed period and density. It
 * tries two device paths in turn and writes `config` only once the size has passed its check. Each
 * failure takes its status before the failure line is printed, since printing may overwrite errno.
 */
#include "display_config.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "module_log.h"
#include "unique_fd.h"

namespace zel::composer {

namespace {

// The host presents at most once per refresh of its display, 60 times a second.
constexpr int64_t kVsyncPeriodNs = 1000000000 / 60;
constexpr int32_t kDpiX1000 = 160000;  // as the framebuffer device reports

}  // namespace

bool read_display_config(const char* caller, DisplayConfig& config, int& status) {
  UniqueFd device(open("/dev/graphics/fb0", O_RDONLY | O_CLOEXEC));
  if (!device) device = UniqueFd(open("/dev/fb0", O_RDONLY | O_CLOEXEC));
  if (!device) {
    status = negated_errno_or(-ENODEV);
    ZEL_FAILURE_LINE(caller, "Unable to open /dev/graphics/fb0 or /dev/fb0\n");
    return false;
  }
  fb_var_screeninfo info{};
  if (ioctl(device.get(), FBIOGET_VSCREENINFO, &info) == -1) {
    status = negated_errno_or(-EIO);
    ZEL_FAILURE_LINE(caller, "ioctl FBIOGET_VSCREENINFO failed\n");
    return false;
  }
  // Each side must be 1 to 32767, so the casts below cannot change the value.
  if (info.xres == 0 || info.yres == 0 || info.xres > 32767 || info.yres > 32767) {
    status = -EINVAL;
    ZEL_FAILURE_LINE(caller, "the framebuffer device reports a display of %ux%u\n", info.xres,
                     info.yres);
    return false;
  }
  config.width = static_cast<int32_t>(info.xres);
  config.height = static_cast<int32_t>(info.yres);
  // Integer division makes this 16666666 ns, whatever timings the device itself reports.
  config.vsync_period_ns = kVsyncPeriodNs;
  config.dpi_x1000 = kDpiX1000;
  config.dpi_y1000 = kDpiX1000;
  return true;
}

}  // namespace zel::composer
