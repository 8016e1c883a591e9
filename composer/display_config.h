// The one display this composer drives: its size, from the Linux framebuffer
// device as the framebuffer device reads it, and its refresh.
#ifndef ZEL_COMPOSER_DISPLAY_CONFIG_H
#define ZEL_COMPOSER_DISPLAY_CONFIG_H

#include <cstdint>

namespace zel::composer {

struct DisplayConfig {
  int32_t width = 0;
  int32_t height = 0;
  int64_t vsync_period_ns = 0;
  int32_t dpi_x1000 = 0;  // dots per thousand inches
  int32_t dpi_y1000 = 0;
};

// The display's configuration, or false with a negative errno value in
// `status` after one failure line naming `caller`.
bool read_display_config(const char* caller, DisplayConfig& config, int& status);

}  // namespace zel::composer

#endif
