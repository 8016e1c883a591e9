// What a client's window shows: a header with its format's name and a frame
// counter, a bar sweeping across and a box bouncing around, and what a
// buffer must have repainted to show the scene at a later time. The clients
// draw it into their buffers; composition_bench draws it the same way.
#ifndef TOOLS_ZEL_DEMO_SCENE_H
#define TOOLS_ZEL_DEMO_SCENE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "layout.h"
#include "text.h"

namespace demo {

class WindowScene {
 public:
  // Where the bar and the box stood when a buffer was last drawn.
  struct Drawn {
    bool once = false;
    int bar = 0, box_x = 0, box_y = 0;
  };

  // A window of `size` (its buffer's pixels) in `format`; `speed` in window
  // widths per second.
  WindowScene(int format, Rect size, Rgb background, double speed)
      : format_(format), size_(size), background_(background), header_(darker(background)),
        bpp_(bytes_per_pixel(format)), header_height_(std::min(size.h / 4, 24)),
        bar_width_(std::max(1, size.w / 8)),
        box_size_(std::max(2, std::min(size.w, size.h - header_height_) / 5)), speed_(speed),
        text_(std::max(6, header_height_ * 2 / 3)) {}

  int bytes_per_pixel_of_buffer() const { return bpp_; }
  Rect header() const { return {0, 0, size_.w, header_height_}; }

  // Moves the bar and the box to where they are at time `t` (seconds).
  void move_to(double t) {
    const int span = std::max(1, size_.w - bar_width_);
    const int phase = static_cast<int>(t * speed_ * size_.w) % (2 * span);
    bar_ = phase < span ? phase : 2 * span - phase;
    box_x_ = bounce(t * speed_ * 0.7 * size_.w, size_.w - box_size_);
    box_y_ = header_height_ + bounce(t * speed_ * 0.9 * size_.h, size_.h - header_height_ - box_size_);
  }
  Drawn now() const { return {true, bar_, box_x_, box_y_}; }

  // Below the header, what a buffer last drawn at `drawn` needs repainted:
  // the columns the bar left and entered, the box's old and new place; all
  // of it for a buffer never drawn. Each as one rectangle: what costs the
  // host is the lines of pixels it reads and writes, and the bar's strips
  // apart would touch nearly as many lines in more pieces.
  std::vector<Rect> changed_since(const Drawn& drawn) const {
    if (!drawn.once) return {{0, 0, size_.w, size_.h}};
    const int left = std::min(bar_, drawn.bar), right = std::max(bar_, drawn.bar) + bar_width_;
    const int x0 = std::min(box_x_, drawn.box_x), y0 = std::min(box_y_, drawn.box_y);
    return {{left, header_height_, right - left, size_.h - header_height_},
            {x0, y0, std::max(box_x_, drawn.box_x) + box_size_ - x0,
             std::max(box_y_, drawn.box_y) + box_size_ - y0}};
  }

  // Draws the scene into `r` of `buffer` (the buffer's first pixel; rows of
  // the window's width).
  void paint(std::uint8_t* buffer, Rect r) const {
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x)
        put_pixel(buffer + (std::size_t(y) * size_.w + x) * bpp_, format_, at(x, y));
  }
  // Draws the header, with frame number `frame`, into `buffer`.
  void paint_header(std::uint8_t* buffer, long frame) {
    for (int y = 0; y < header_height_; ++y)
      for (int x = 0; x < size_.w; ++x)
        put_pixel(buffer + (std::size_t(y) * size_.w + x) * bpp_, format_, header_);
    const std::string caption = std::string(format_name(format_)) + "  frame " + std::to_string(frame);
    text_.draw(buffer, size_.w, header_height_, format_, header_height_ / 3, header_height_ / 8, caption,
               text_color(), header_);
  }

 private:
  static Rgb darker(Rgb c) {
    return {static_cast<std::uint8_t>(c.r / 2), static_cast<std::uint8_t>(c.g / 2),
            static_cast<std::uint8_t>(c.b / 2)};
  }

  static int bounce(double travelled, int room) {
    if (room <= 0) return 0;
    const int phase = static_cast<int>(travelled) % (2 * room);
    return phase < room ? phase : 2 * room - phase;
  }

  Rgb at(int x, int y) const {
    if (y < header_height_) return header_;
    if (x >= box_x_ && x < box_x_ + box_size_ && y >= box_y_ && y < box_y_ + box_size_) return box_color();
    if (x >= bar_ && x < bar_ + bar_width_) return bar_color();
    return background_;
  }

  int format_;
  Rect size_;
  Rgb background_, header_;
  int bpp_, header_height_, bar_width_, box_size_;
  double speed_;
  TextPainter text_;
  int bar_ = 0, box_x_ = 0, box_y_ = 0;
};

}  // namespace demo

#endif
