// Where each client's window sits on the screen, and what it looks like:
// the compositor places windows and each client sizes its buffer from this.
#ifndef TOOLS_ZEL_DEMO_LAYOUT_H
#define TOOLS_ZEL_DEMO_LAYOUT_H

#include <algorithm>

#include "pixels.h"

namespace demo {

struct Rect {
  int x, y, w, h;
};

// Windows in a grid of up to three columns, with a margin around each.
inline Rect window_of(int index, int count, int screen_w, int screen_h) {
  const int columns = std::min(count, 3);
  const int rows = (count + columns - 1) / columns;
  const int cell_w = screen_w / columns, cell_h = screen_h / rows;
  const int margin = std::max(2, std::min(cell_w, cell_h) / 16);
  return {index % columns * cell_w + margin, index / columns * cell_h + margin,
          std::max(1, cell_w - 2 * margin), std::max(1, cell_h - 2 * margin)};
}

// Clients take the formats in turn.
inline int format_of(int index) {
  constexpr int kFormats[] = {HAL_PIXEL_FORMAT_RGBA_8888, HAL_PIXEL_FORMAT_RGB_565,
                              HAL_PIXEL_FORMAT_RGB_888, HAL_PIXEL_FORMAT_RGBX_8888,
                              HAL_PIXEL_FORMAT_BGRA_8888};
  return kFormats[index % 5];
}

inline const char* format_name(int format) {
  switch (format) {
    case HAL_PIXEL_FORMAT_RGBA_8888: return "RGBA_8888";
    case HAL_PIXEL_FORMAT_RGBX_8888: return "RGBX_8888";
    case HAL_PIXEL_FORMAT_RGB_888: return "RGB_888";
    case HAL_PIXEL_FORMAT_RGB_565: return "RGB_565";
    case HAL_PIXEL_FORMAT_BGRA_8888: return "BGRA_8888";
    default: return "?";
  }
}

// A window's background; in RGB 565 it comes back within a few steps of itself.
inline Rgb background_of(int index) {
  constexpr Rgb kColors[] = {{200, 40, 40}, {40, 184, 64}, {48, 88, 216}, {216, 184, 40},
                             {168, 56, 184}, {40, 176, 176}};
  return kColors[index % 6];
}
// How fast a client's bar and box move, in window widths per second.
inline double speed_of(int index) { return 0.3 + 0.25 * index; }
inline Rgb bar_color() { return {248, 248, 248}; }
inline Rgb box_color() { return {248, 200, 0}; }
inline Rgb text_color() { return {255, 255, 255}; }
inline Rgb desktop_color() { return {24, 24, 32}; }

}  // namespace demo

#endif
