#include "buffer_layout.h"

#include <cstring>
#include <limits>

#include "page_size.h"

namespace {

constexpr std::int32_t kCpuUsageMask = 0xFF;  // SW_READ_MASK | SW_WRITE_MASK
constexpr std::uint64_t kMaxRegionBytes = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::optional<RegionSize> region_size(std::int32_t width, std::int32_t height,
                                      std::int32_t bytesPerPixel, std::int32_t usage) {
  if (width < 0 || height < 0) return std::nullopt;
  const std::int64_t row = std::int64_t{width} * bytesPerPixel;
  if (row > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  std::uint64_t pixels = 0;
  if ((usage & kCpuUsageMask) != 0) pixels = zel::round_up_to_page(std::uint64_t(row) * height);
  const std::uint64_t size = kZelHeaderPageBytes + pixels;
  if (size > kMaxRegionBytes) return std::nullopt;
  return RegionSize{static_cast<std::int32_t>(row), static_cast<std::uint32_t>(size)};
}

bool has_pixel_rows(const ZelClientBuffer& buffer) {
  if (buffer.width < 0 || buffer.height < 0 || buffer.bpp <= 0) return false;
  const std::uint64_t rows =
      std::uint64_t(buffer.width) * std::uint64_t(buffer.bpp) * std::uint64_t(buffer.height);
  return kZelHeaderPageBytes + rows <= buffer.size;
}

void init_client_buffer(ZelClientBuffer& buffer) {
  std::memset(&buffer, 0, sizeof buffer);
  buffer.createdBuf = &buffer;
  buffer.magic = kZelBufferMagic;
  buffer.fd = -1;
}

void finish_handle_header(ZelClientBuffer& buffer) {
  constexpr std::int32_t kDataWords = 19;
  buffer.version = sizeof(native_handle_t);
  buffer.numFds = buffer.fd > 0 ? 1 : 0;
  buffer.numInts = kDataWords - buffer.numFds;
}
