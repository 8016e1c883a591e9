/*
 * Rasterises characters on first use, keeps their coverage masks, and blends them into a caller's
 * pixel buffer. The constructor loads the face, draw fetches each character through glyph, and
 * put_pixel stores the mixed colour in the buffer's format. When the font can't be loaded the face
 * stays null and draw returns before glyph could use it.
 */
#include "text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>

namespace demo {

namespace {
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
}

TextPainter::TextPainter(int pixel_height) {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&library) != 0) return;
  // Stored before the font is tried, so the destructor releases the library even when loading the
  // face fails.
  library_ = library;
  if (FT_New_Face(library, kFont, 0, &face) != 0 || FT_Set_Pixel_Sizes(face, 0, pixel_height) != 0) {
    std::fprintf(stderr, "zel-demo: font %s cannot be loaded; windows go without text\n", kFont);
    if (face != nullptr) FT_Done_Face(face);
    return;
  }
  face_ = face;
  // FreeType gives this in 64ths of a pixel, so 960 becomes 15.
  ascender_ = static_cast<int>(face->size->metrics.ascender >> 6);
}

TextPainter::~TextPainter() {
  // The face goes first, because closing the library destroys the faces that belong to it.
  if (face_ != nullptr) FT_Done_Face(static_cast<FT_Face>(face_));
  if (library_ != nullptr) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

const TextPainter::Glyph& TextPainter::glyph(char c) {
  auto found = glyphs_.find(c);
  if (found != glyphs_.end()) return found->second;
  // The entry is made before loading, so a character that fails stays cached as an empty glyph
  // with no advance and isn't tried again. References into the map stay valid as more glyphs are
  // added.
  Glyph& made = glyphs_[c];
  FT_Face face = static_cast<FT_Face>(face_);
  if (FT_Load_Char(face, static_cast<unsigned char>(c), FT_LOAD_RENDER) != 0) return made;
  const FT_Bitmap& bitmap = face->glyph->bitmap;
  made.left = face->glyph->bitmap_left;
  made.top = face->glyph->bitmap_top;
  made.width = static_cast<int>(bitmap.width);
  made.rows = static_cast<int>(bitmap.rows);
  made.advance = static_cast<int>(face->glyph->advance.x >> 6);
  // Rows are copied one by one because the bitmap's pitch may differ from its width; the stored
  // mask has no padding.
  for (int y = 0; y < made.rows; ++y)
    made.coverage.insert(made.coverage.end(), bitmap.buffer + y * bitmap.pitch,
                         bitmap.buffer + y * bitmap.pitch + made.width);
  return made;
}

void TextPainter::draw(std::uint8_t* pixels, int width, int height, int format, int x, int y,
                       const std::string& text, Rgb ink, Rgb paper) {
  if (face_ == nullptr) return;
  const int bpp = bytes_per_pixel(format);
  const int baseline = y + ascender_;
  for (const char c : text) {
    const Glyph& g = glyph(c);
    for (int row = 0; row < g.rows; ++row) {
      const int py = baseline - g.top + row;
      if (py < 0 || py >= height) continue;
      for (int column = 0; column < g.width; ++column) {
        const int px = x + g.left + column;
        const unsigned a = g.coverage[size_t(row) * g.width + column];
        if (px < 0 || px >= width || a == 0) continue;
        // Blends with `paper`, not with the pixel already there, so the background should have
        // been painted in that colour. Coverage 128 with ink 200 over paper 100 gives 150.
        const auto mix = [a](int over, int under) {
          return static_cast<std::uint8_t>((over * int(a) + under * int(255 - a)) / 255);
        };
        put_pixel(pixels + (size_t(py) * width + px) * bpp, format,
                  {mix(ink.r, paper.r), mix(ink.g, paper.g), mix(ink.b, paper.b)});
      }
    }
    x += g.advance;
  }
}

}  // namespace demo
