/*
 * Reads a picture whole through libpng's simplified API, filling in the result only once both read
 * steps have succeeded.
 */
#include "png_reader.h"

#include <png.h>

#include <cstring>

namespace zel::test {

Image read_png(const std::string& path) {
  Image image;
  png_image decoder;
  std::memset(&decoder, 0, sizeof decoder);
  decoder.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&decoder, path.c_str())) return image;
  // Must precede PNG_IMAGE_SIZE, which depends on it: a 2x2 picture takes 12 bytes.
  decoder.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(decoder));
  if (!png_image_finish_read(&decoder, nullptr, rgb.data(), 0, nullptr)) {
    png_image_free(&decoder);
    return image;
  }
  image.width = decoder.width;
  image.height = decoder.height;
  image.rgb = std::move(rgb);
  return image;
}

}  // namespace zel::test
