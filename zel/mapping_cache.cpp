// The mapping cache. The pixels of each buffer live in a memory file of the
// host; the link maps it once, on the first update, and keeps the mapping
// until the buffer is destroyed or unregistered here, the link is lost, or the
// cache is full.
#include "host_link.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "page_size.h"
#include "support_calls.h"

namespace zel::host_link {

bool memory_file_is_safe(uint64_t id, int fd, uint64_t bytes) {
  struct stat file {};
  const int seals = fcntl(fd, F_GET_SEALS);
  const char* why = nullptr;
  char detail[96];
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    why = "it is not sealed against shrinking";
  } else if (fstat(fd, &file) != 0 || uint64_t(file.st_size) < bytes) {
    std::snprintf(detail, sizeof detail, "it holds %lld bytes, the buffer needs %llu",
                  static_cast<long long>(file.st_size), static_cast<unsigned long long>(bytes));
    why = detail;
  }
  if (why == nullptr) return true;
  TqLogPrint(ZEL_LEVEL_FAILURE, "ZEL",
             "libzel: pid %d: refusing the memory file of host buffer 0x%llx: %s\n",
             static_cast<int>(getpid()), static_cast<unsigned long long>(id), why);
  return false;
}

void Link::forget_mapping(uint64_t id) {
  ConnectionRef connection;
  {
    std::lock_guard lock(mutex_);
    connection = connection_;
  }
  if (connection != nullptr) connection->forget_mapping(id);
}

Result<PixelMapping> Link::map_from_host(const ConnectionRef& connection, uint64_t id) {
  wire::IdRequest request{{}, id};
  wire::MapAnswer answer{};
  UniqueFd file;
  const Exchanged asked = ask_once<Type::kMap>(*connection, request, answer, &file);
  if (asked.status != 0) {
    failed(connection, asked, Type::kMap);
    return Failure{asked.status};
  }
  if (answer.status != 0) return Failure{answer.status};
  PixelMapping mapping;
  mapping.width = answer.width;
  mapping.height = answer.height;
  mapping.gl_format = answer.gl_format;
  mapping.gl_type = answer.gl_type;
  const uint32_t bpp = wire::bytes_per_pixel(answer.gl_format, answer.gl_type);
  uint64_t bytes = 0;
  const bool sound = bpp != 0 && wire::rectangle_bytes(answer.width, answer.height, bpp, &bytes) &&
                     bytes == answer.byte_count && bytes <= SIZE_MAX - kPageBytes &&
                     (bytes == 0 || file);
  if (!sound || (bytes != 0 && !memory_file_is_safe(id, file.get(), bytes))) return Failure{-EPROTO};
  if (bytes == 0) return mapping;
  const size_t length = static_cast<size_t>(round_up_to_page(bytes));
  Result<SharedMapping> pixels =
      SharedMapping::map(file, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE);
  if (!pixels.ok()) return Failure{pixels.status()};
  mapping.pixels = std::move(*pixels);
  holdings_.mapped(id, {answer.width, answer.height, answer.gl_format, answer.gl_type},
                   std::move(file));
  return mapping;
}

Result<Mapping> Link::mapping_for_thread(const ConnectionRef& connection, uint64_t id) {
  // The buffer this thread uploaded into last, while no mapping has left the
  // connection's cache since: a burst of uploads takes no lock. The memo
  // owns nothing, so a buffer forgotten here is unmapped as before; the
  // count it takes is the buffer's own, which only threads uploading into
  // that buffer share.
  struct Recent {
    uint64_t connection = 0;  // its number: never reused, unlike its address
    uint64_t id = 0;
    uint64_t epoch = 0;
    std::weak_ptr<const PixelMapping> mapping;
  };
  thread_local Recent recent;
  const uint64_t epoch = connection->mappings_epoch.load(std::memory_order_acquire);
  if (recent.connection == connection->number && recent.id == id && recent.epoch == epoch)
    if (Mapping known = recent.mapping.lock()) return known;
  Result<Mapping> found = mapping_for(connection, id);
  if (!found.ok()) return found;
  recent = Recent{connection->number, id, epoch, *found};
  return found;
}

Result<Mapping> Link::mapping_for(const ConnectionRef& connection, uint64_t id) {
  if (Mapping known = connection->find_mapping(id)) return known;
  Result<PixelMapping> made = map_from_host(connection, id);
  if (!made.ok()) return Failure{made.status()};
  return connection->keep_mapping(id, std::make_shared<const PixelMapping>(std::move(*made)));
}

}  // namespace zel::host_link
