/*
 * Encodes a frame with libpng and puts the result in place in one step. The rows point straight
 * into the frame's pixels, so the frame must stay unchanged until encoding ends. Each failure
 * after the temporary file is made removes it, and whatever stood at the path before stays as it
 * was.
 */
#include "png_writer.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "output_files.h"

namespace zel::host {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// libpng reports errors by longjmp; this function keeps no C++ object alive
// across the jump.
bool encode(std::FILE* file, const Frame& frame, const std::vector<png_bytep>& rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // An error in any libpng call below jumps back here, with setjmp returning nonzero. Neither
  // pointer changes after setjmp, so both still hold their values for the cleanup.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_compression_level(png, 1);  // a frame is looked at once; speed wins
  png_set_IHDR(png, info, static_cast<png_uint_32>(frame.width),
               static_cast<png_uint_32>(frame.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool write_png(const std::string& path, const Frame& frame, std::string& why) {
  if (frame.width <= 0 || frame.height <= 0) {
    why = "no frame has been presented";
    return false;
  }
  std::vector<png_bytep> rows(static_cast<size_t>(frame.height));
  // Rows are packed without padding, 3 bytes a pixel: at width 640, row 2 starts at byte 3840.
  for (int32_t y = 0; y < frame.height; ++y)
    rows[y] = const_cast<png_bytep>(frame.rgb.data() + size_t(y) * frame.width * 3);
  std::string temporary;
  UniqueFd fd = create_beside(path, temporary, why);
  if (!fd) return false;
  std::unique_ptr<std::FILE, FileCloser> file(fdopen(fd.get(), "wb"));
  if (!file) {
    why = temporary + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  (void)fd.release();  // the stream's now
  const bool encoded = encode(file.get(), frame, rows);
  // Closed even when encoding failed, and checked because buffered bytes may reach the disk only
  // now. Releasing the pointer first keeps FileCloser from closing the stream again.
  const bool closed = std::fclose(file.release()) == 0;
  if (!encoded || !closed) {
    why = temporary + ": cannot write the PNG";
    std::remove(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    why = path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace zel::host
