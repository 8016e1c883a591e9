// The composer calls (declared in transport/composer_calls.h): a layer list
// becomes one compose message, each buffer with the tag that proves this
// process holds it.
#include <cerrno>

#include "composer_calls.h"
#include "export.h"
#include "host_link.h"

namespace zel::host_link {

static_assert(ZEL_MAX_COMPOSE_LAYERS == wire::kMaxComposeLayers);
static_assert(ZEL_BLENDING_NONE == uint32_t(wire::Blending::kNone) &&
              ZEL_BLENDING_PREMULTIPLIED == uint32_t(wire::Blending::kPremultiplied) &&
              ZEL_BLENDING_COVERAGE == uint32_t(wire::Blending::kCoverage) &&
              ZEL_TRANSFORM_FLIP_H == wire::kTransformFlipH &&
              ZEL_TRANSFORM_FLIP_V == wire::kTransformFlipV &&
              ZEL_TRANSFORM_ROT_90 == wire::kTransformRotate90);

uint32_t Link::compose_limit() {
  const Result<ConnectionRef> connection = current();
  return connection.ok() ? (*connection)->max_layers : 0;
}

bool Link::holds(uint64_t id) {
  wire::HoldTag tag;
  return holdings_.tag_of(id, tag);
}

int32_t Link::compose(const ZelComposeLayer* layers, uint32_t count) {
  if (count > wire::kMaxComposeLayers || (count != 0 && layers == nullptr)) return -E2BIG;
  wire::ComposeMessage message{};
  message.head.layer_count = count;
  for (uint32_t i = 0; i < count; ++i) {
    const ZelComposeLayer& from = layers[i];
    wire::ComposeLayer& to = message.layers[i];
    if (!holdings_.tag_of(from.hostId, to.tag)) return -EPERM;
    to.id = from.hostId;
    to.crop = {from.cropLeft, from.cropTop, from.cropRight, from.cropBottom};
    to.frame = {from.frameLeft, from.frameTop, from.frameRight, from.frameBottom};
    to.blending = from.blending;
    to.plane_alpha = from.planeAlpha;
    to.transform = from.transform;
    to.reserved = from.reserved;
  }
  wire::Answer answer{};
  const int status = exchange(&message, wire::compose_message_bytes(count), Type::kCompose,
                              &answer, sizeof answer);
  return status != 0 ? status : answer.status;
}

}  // namespace zel::host_link

using zel::host_link::Link;

extern "C" ZEL_EXPORT uint32_t ZelHostComposeLimit(void) { return Link::instance().compose_limit(); }

extern "C" ZEL_EXPORT int32_t ZelHostHoldsBuffer(uint64_t hostId) {
  return Link::instance().holds(hostId) ? 1 : 0;
}

extern "C" ZEL_EXPORT int32_t ZelHostCompose(const ZelComposeLayer* layers, uint32_t count) {
  return Link::instance().compose(layers, count);
}
