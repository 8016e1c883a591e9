#include "buffer_layout.h"

#include <cstring>
#include <limits>

#include "page_size.h"

namespace {

constexpr std::int32_t kCpuUsageMask = 0xFF;  // SW_READ_MASK | SW_WRITE_MASK
constexpr std::uint64_t kMaxRegionBytes = std::numeric_limits<std::uint32_t>::max();

// The bytes of the pixel rows, or nothing for a geometry no region can hold.
std::optional<std::uint64_t> pixel_row_bytes(const ZelClientBuffer& buffer) {
  if (buffer.width < 0 || buffer.height < 0 || buffer.bpp <= 0) return std::nullopt;
  return std::uint64_t(buffer.width) * std::uint64_t(buffer.bpp) * std::uint64_t(buffer.height);
}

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
  const std::optional<std::uint64_t> rows = pixel_row_bytes(buffer);
  return rows && kZelHeaderPageBytes + *rows <= buffer.size;
}

std::uint64_t region_bytes_needed(const ZelClientBuffer& buffer) {
  const std::uint64_t size = buffer.size;
  if ((buffer.usage & kCpuUsageMask) == 0) return size;
  const std::optional<std::uint64_t> rows = pixel_row_bytes(buffer);
  // A geometry that no region can hold asks for more than any region has.
  const std::uint64_t with_rows =
      rows ? kZelHeaderPageBytes + *rows : std::numeric_limits<std::uint64_t>::max();
  return with_rows > size ? with_rows : size;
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
