// Decodes a PNG file into 8-bit RGB rows, through libpng.
#ifndef ZEL_TESTS_PNG_READER_H
#define ZEL_TESTS_PNG_READER_H

#include <cstdint>
#include <string>
#include <vector>

namespace zel::test {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // empty when the file could not be read
};

Image read_png(const std::string& path);

}  // namespace zel::test

#endif
