// Every buffer this process holds comes back on the next connection when the
// link is lost (the host went away, or this process dropped the link): the
// link remembers each buffer's tags, geometry and memory file (holdings.h)
// and, before anything else goes over a new connection, shows them to
// whichever host listens now, which makes the buffer again with the same id
// and takes the last pixels uploaded from the old memory file.
#include "host_link.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "page_size.h"
#include "socket_path.h"
#include "support_calls.h"

namespace zel::host_link {

bool Link::bring_back(const ConnectionRef& connection) {
  size_t brought = 0, refused = 0;
  const bool whole = holdings_.visit_all([&](uint64_t id, Holding& holding) {
    // The creator's first: a buffer made again, then held.
    if (holding.created && !bring_back_one(connection, id, holding, wire::Held::kCreated, refused))
      return false;
    if (holding.registered &&
        !bring_back_one(connection, id, holding, wire::Held::kRegistered, refused))
      return false;
    brought += holding.created || holding.registered;
    return true;
  });
  if (!whole) {
    report_outage("libzel: pid %d: lost the host renderer at %s: %s\n", "bringing buffers back");
    return false;
  }
  char refusals[48] = "";
  if (refused != 0) std::snprintf(refusals, sizeof refusals, ", %zu refused", refused);
  TqLogPrint(ZEL_LEVEL_FAILURE, "ZEL",
             "libzel: pid %d: back on the host renderer at %s: %zu buffers brought back%s\n",
             static_cast<int>(getpid()), wire::configured_socket_path().c_str(), brought, refusals);
  return true;
}

bool Link::bring_back_one(const ConnectionRef& connection, uint64_t id, Holding& holding,
                          wire::Held held, size_t& refused) {
  const bool as_creator = held == wire::Held::kCreated;
  wire::ComebackRequest request{};
  request.id = id;
  if (as_creator) {
    request.width = holding.geometry.width;
    request.height = holding.geometry.height;
    request.gl_format = holding.geometry.gl_format;
    request.gl_type = holding.geometry.gl_type;
  }
  request.held = static_cast<uint32_t>(held);
  // Pixels are offered once, by the first way this process holds the buffer.
  const bool offers_pixels =
      holding.pixels && holding.knows_geometry && (as_creator || !holding.created);
  request.flags = offers_pixels ? wire::kComebackHasPixels : 0;
  request.tag = as_creator ? holding.created_tag : holding.registered_tag;
  wire::Answer answer{};
  UniqueFd file;
  const Exchanged asked = ask_once<Type::kComeback>(*connection, request, answer, &file);
  if (asked.status != 0) return false;
  if (answer.status != 0) {
    // This host will not have it: the buffer is this process's no longer.
    ++refused;
    (as_creator ? holding.created : holding.registered) = false;
  } else if (answer.value == wire::kComebackFill && offers_pixels && file) {
    fill(connection, id, holding, std::move(file));
    return true;
  }
  // The pixels are the host's now, or nobody's: the old memory file need
  // not be kept alive.
  if (offers_pixels) holding.pixels.reset();
  return true;
}

// Copies the pixels kept in the old memory file into the new one, which
// then stays mapped for the next upload.
void Link::fill(const ConnectionRef& connection, uint64_t id, Holding& holding, UniqueFd file) {
  const Geometry& geometry = holding.geometry;
  const uint32_t bpp = wire::bytes_per_pixel(geometry.gl_format, geometry.gl_type);
  uint64_t bytes = 0;
  struct stat kept {};
  if (bpp == 0 || !wire::rectangle_bytes(geometry.width, geometry.height, bpp, &bytes) ||
      bytes == 0 || bytes > SIZE_MAX - kPageBytes || fstat(holding.pixels.get(), &kept) != 0 ||
      uint64_t(kept.st_size) < bytes || !memory_file_is_safe(id, file.get(), bytes))
    return;
  const size_t length = static_cast<size_t>(round_up_to_page(bytes));
  Result<SharedMapping> old_pixels = SharedMapping::map(holding.pixels, length, PROT_READ);
  Result<SharedMapping> new_pixels =
      SharedMapping::map(file, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE);
  if (!old_pixels.ok() || !new_pixels.ok()) return;
  std::memcpy(new_pixels->data(), old_pixels->data(), static_cast<size_t>(bytes));
  auto mapping = std::make_shared<PixelMapping>();
  mapping->pixels = std::move(*new_pixels);
  mapping->width = geometry.width;
  mapping->height = geometry.height;
  mapping->gl_format = geometry.gl_format;
  mapping->gl_type = geometry.gl_type;
  connection->keep_mapping(id, std::move(mapping));
  holding.pixels = std::move(file);
}

}  // namespace zel::host_link
