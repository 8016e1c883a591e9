// The host calls (declared in transport/host_calls.h) and the stages asked
// for by staging memory, each made over the process's link to the host.
#include "host_calls.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "export.h"
#include "host_link.h"
#include "page_size.h"
#include "settings.h"
#include "support_calls.h"

namespace zel::host_link {

namespace {

// Whether the host has closed its end of `connection` (it stopped or died),
// without reading anything from it.
bool hung_up(const Connection& connection) {
  pollfd peer{connection.socket.get(), 0, 0};
  return poll(&peer, 1, 0) == 1 && (peer.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

uint64_t Link::connection() {
  std::lock_guard lock(mutex_);
  return connection_ != nullptr ? connection_->number : 0;
}

Result<staging::Stage> Link::make_stage(size_t bytes) {
  const Result<ConnectionRef> current_connection = current();
  if (!current_connection.ok()) return Failure{current_connection.status()};
  const ConnectionRef& connection = *current_connection;
  wire::StageRequest request{{}, bytes};
  wire::StageAnswer answer{};
  UniqueFd file;
  const Exchanged asked = ask_once<Type::kStage>(*connection, request, answer, &file);
  // A host slow to answer costs this one stage: the block comes from the heap.
  if (asked.status != 0) {
    failed(connection, asked, Type::kStage);
    return Failure{asked.status};
  }
  if (answer.status != 0) return Failure{answer.status};
  // Only a file that can neither shrink nor grow is safe to write through.
  struct stat info {};
  const uint64_t length = round_up_to_page(uint64_t{wire::kStagePixelsOffset} + answer.bytes);
  const int seals = file ? fcntl(file.get(), F_GET_SEALS) : -1;
  if (answer.bytes < bytes || answer.bytes > SIZE_MAX / 2 || seals < 0 ||
      (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW) ||
      fstat(file.get(), &info) != 0 || uint64_t(info.st_size) < length)
    return Failure{-EPROTO};
  Result<SharedMapping> memory =
      SharedMapping::map(file, static_cast<size_t>(length), PROT_READ | PROT_WRITE);
  if (!memory.ok()) return Failure{memory.status()};
  staging::Stage stage;
  stage.connection = connection->number;
  stage.id = answer.stage;
  stage.memory = std::move(*memory);
  stage.capacity = static_cast<size_t>(answer.bytes);
  return stage;
}

uint64_t Link::create(wire::CreateRequest request) {
  wire::Answer answer{};
  const int status = ask<Type::kCreate>(request, answer);
  if (status == 0 && answer.status == wire::kBudgetRefusal)
    TqLogPrint(ZEL_LEVEL_FAILURE, "ZEL",
               "libzel: pid %d: the host refused a buffer of %dx%d: its budget %s is used up\n",
               static_cast<int>(getpid()), request.width, request.height,
               wire::budget_option(static_cast<wire::Budget>(answer.value)));
  if (status != 0 || answer.status != 0) return 0;
  holdings_.created(answer.value, {request.width, request.height, request.gl_format, request.gl_type},
                    answer.tag);
  return answer.value;
}

int32_t Link::destroy(wire::IdRequest request) {
  holdings_.destroyed(request.id);
  forget_mapping(request.id);
  return tell<Type::kDestroy>(request);
}

int32_t Link::register_use(wire::IdRequest request) {
  wire::Answer answer{};
  const int status = ask<Type::kRegister>(request, answer);
  if (status != 0) return status;
  if (answer.status == 0) holdings_.registered(request.id, answer.tag);
  return answer.status;
}

int32_t Link::unregister_use(wire::IdRequest request) {
  holdings_.unregistered(request.id);
  forget_mapping(request.id);
  return tell<Type::kUnregister>(request);
}

int32_t Link::update(uint64_t id, int32_t left, int32_t top, int32_t width, int32_t height,
                     uint32_t gl_format, uint32_t gl_type, const void* pixels) {
  const uint32_t bpp = wire::bytes_per_pixel(gl_format, gl_type);
  uint64_t bytes = 0;
  if (bpp == 0 || left < 0 || top < 0 || !wire::rectangle_bytes(width, height, bpp, &bytes) ||
      (bytes != 0 && pixels == nullptr))
    return -EINVAL;
  // A second pass only after the host went away under the first.
  for (bool again = false;; again = true) {
    const Result<const ConnectionRef*> current_connection = current_for_thread();
    if (!current_connection.ok()) return current_connection.status();
    const ConnectionRef& connection = **current_connection;
    if (bytes == 0) {
      wire::UpdateRequest request{{}, id, left, top, width, height, gl_format, gl_type, bytes};
      return tell_over<Type::kUpdate>(connection, request);
    }
    const Result<Mapping> found = mapping_for_thread(connection, id);
    if (!found.ok()) return found.status();
    const PixelMapping& mapping = *found.value();
    if (gl_format != mapping.gl_format || gl_type != mapping.gl_type ||
        int64_t{left} + width > mapping.width || int64_t{top} + height > mapping.height)
      return -EINVAL;
    if (const auto claim = staging::claim(pixels, bytes, id, connection->number)) {
      // The pixels already lie in a stage: the host copies them from there.
      wire::StagedUpdateRequest request{
          {{}, id, left, top, width, height, gl_format, gl_type, bytes}, claim->stage, claim->ticket};
      const int sent = tell_only_over<Type::kStagedUpdate>(connection, request);
      if (sent == 0 || sent == -ETIMEDOUT || again) return sent;
      // The connection was lost: the pixels, still in the stage, go the
      // plain way over the next one.
      continue;
    }
    const staging::Copies copies = staging::wait_for_copies(
        id, connection->number, connection->timeout_ms, [&] { return hung_up(*connection); });
    if (copies == staging::Copies::kLate) return -ETIMEDOUT;
    if (copies == staging::Copies::kLinkGone) {
      // What it had not copied it never will: the next host takes the
      // buffer back, and these pixels, over a new connection.
      lose(connection, "waiting for its copies", EPIPE);
      if (again) return -EPIPE;
      continue;
    }
    // No lock: the mapping stays while this thread holds it, and threads
    // that upload into one buffer at once race on its pixels just as they
    // would in the guest's own memory.
    const size_t row = size_t(width) * bpp;
    const size_t stride = size_t(mapping.width) * bpp;
    uint8_t* target = mapping.pixels.data() + size_t(top) * stride + size_t(left) * bpp;
    const auto* source = static_cast<const uint8_t*>(pixels);
    if (row == stride) {
      std::memcpy(target, source, row * size_t(height));
    } else {
      for (int32_t y = 0; y < height; ++y) std::memcpy(target + y * stride, source + y * row, row);
    }
    // Not answered: the pixels are already in the host's memory, so nothing
    // is left to wait for, and the connection (its ring, which the host takes
    // before each message, and its messages) keeps the host's view in the
    // order each thread made its calls. What the host could refuse here was
    // checked against its mapping above.
    switch (post_to_ring(*connection, {id, left, top, width, height, gl_format, gl_type, bytes})) {
      case Posted::kQuiet: return 0;
      case Posted::kRing: {
        wire::HeaderOnly doorbell{};
        const Exchanged rung =
            exchange_once(*connection, &doorbell, sizeof doorbell, Type::kRingDoorbell, nullptr, 0,
                          nullptr);
        if (rung.status == 0) return 0;
        failed(connection, rung, Type::kRingDoorbell);
        // The record went into a ring nobody takes from any more: the update
        // goes again, whole, over the next connection.
        if (rung.status == -ETIMEDOUT || again) return rung.status;
        continue;
      }
      case Posted::kNo: break;
    }
    wire::UpdateRequest request{{}, id, left, top, width, height, gl_format, gl_type, bytes};
    return tell_over<Type::kUpdate>(connection, request);
  }
}

int32_t Link::post() {
  wire::HeaderOnly request{};
  return tell<Type::kPost>(request);
}

std::optional<int32_t> Link::gl_transport() {
  wire::HeaderOnly request{};
  wire::Answer answer{};
  const int status = ask<Type::kGlTransport>(request, answer);
  if (status != 0 || answer.status != 0) return std::nullopt;
  return static_cast<int32_t>(answer.value);
}

}  // namespace zel::host_link

using zel::host_link::Link;

extern "C" ZEL_EXPORT uint64_t ctlCreateBuffer(int32_t width, int32_t height, uint32_t glFormat,
                                               uint32_t glType) {
  return Link::instance().create({{}, width, height, glFormat, glType});
}

extern "C" ZEL_EXPORT int32_t ctlDestroyBuffer(uint64_t id) {
  return Link::instance().destroy({{}, id});
}

extern "C" ZEL_EXPORT int32_t ctlRegisterBuffer(uint64_t id) {
  return Link::instance().register_use({{}, id});
}

extern "C" ZEL_EXPORT int32_t ctlUnregisterBuffer(uint64_t id) {
  return Link::instance().unregister_use({{}, id});
}

extern "C" ZEL_EXPORT int32_t ctlUpdateBuffer(uint64_t id, int32_t left, int32_t top, int32_t width,
                                              int32_t height, uint32_t glFormat, uint32_t glType,
                                              const void* pixels) {
  return Link::instance().update(id, left, top, width, height, glFormat, glType, pixels);
}

extern "C" ZEL_EXPORT int32_t ctlPostFramebuffer(void) { return Link::instance().post(); }

// The host's answer; while no host answers, the setting ZEL_GL_TRANSPORT.
extern "C" ZEL_EXPORT int32_t ZelGetGlTransport(void) {
  if (std::optional<int32_t> answer = Link::instance().gl_transport()) return *answer;
  return zel::settings::flag(zel::settings::kGlTransport) ? 1 : 0;
}
