// Text in a client's window, rasterised by FreeType from a Debian font.
#ifndef TOOLS_ZEL_DEMO_TEXT_H
#define TOOLS_ZEL_DEMO_TEXT_H

#include <map>
#include <string>
#include <vector>

#include "pixels.h"

namespace demo {

class TextPainter {
 public:
  // Loads the font at `pixel_height`; without it, draw() draws nothing and
  // ok() says so.
  explicit TextPainter(int pixel_height);
  ~TextPainter();
  TextPainter(const TextPainter&) = delete;
  TextPainter& operator=(const TextPainter&) = delete;

  bool ok() const { return face_ != nullptr; }
  // Draws `text` with its top-left corner at (x, y) of `pixels` (rows of
  // `width` pixels in `format`, `height` rows), in `ink` blended over `paper`.
  void draw(std::uint8_t* pixels, int width, int height, int format, int x, int y,
            const std::string& text, Rgb ink, Rgb paper);

 private:
  struct Glyph {
    int left = 0, top = 0, width = 0, rows = 0, advance = 0;
    std::vector<std::uint8_t> coverage;
  };
  const Glyph& glyph(char c);

  void* library_ = nullptr;  // FT_Library
  void* face_ = nullptr;     // FT_Face
  int ascender_ = 0;
  std::map<char, Glyph> glyphs_;
};

}  // namespace demo

#endif
