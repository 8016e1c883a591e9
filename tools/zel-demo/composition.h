// What the compositor draws into each frame: the desktop, then every client
// window read from the client's buffer and converted to RGBA.
#ifndef TOOLS_ZEL_DEMO_COMPOSITION_H
#define TOOLS_ZEL_DEMO_COMPOSITION_H

#include <cstdint>
#include <cstring>

#include "layout.h"
#include "pixels.h"
#include <hardware/gralloc.h>

namespace demo {

// Fills an RGBA frame with one colour: the first row pixel by pixel, the
// others as copies of it.
inline void fill_frame(std::uint8_t* frame, int width, int height, Rgb color) {
  const std::size_t row = std::size_t(width) * 4;
  for (int x = 0; x < width; ++x) put_pixel(frame + std::size_t(x) * 4, HAL_PIXEL_FORMAT_RGBA_8888, color);
  for (int y = 1; y < height; ++y) std::memcpy(frame + y * row, frame, row);
}

// Reads a client's pixels through an empty lock: unlock uploads whatever
// rectangle lock named, and the client has uploaded its own changes already.
inline void compose_window(const gralloc_module_t* module, buffer_handle_t handle, int format,
                           const Rect& window, std::uint8_t* frame, int width, int height) {
  void* pixels = nullptr;
  if (module->lock(module, handle, GRALLOC_USAGE_SW_READ_OFTEN, 0, 0, 0, 0, &pixels) != 0) return;
  const int bpp = bytes_per_pixel(format);
  const Rect& w = window;
  for (int y = 0; y < w.h && w.y + y < height; ++y) {
    const auto* source = static_cast<const std::uint8_t*>(pixels) + std::size_t(y) * w.w * bpp;
    std::uint8_t* target = frame + (std::size_t(w.y + y) * width + w.x) * 4;
    convert_row_to_rgba(source, format, target, w.w);
  }
  module->unlock(module, handle);
}

}  // namespace demo

#endif
