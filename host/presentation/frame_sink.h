// Where a presented frame goes: the frame outputs take it from here, so that
// presentation knows nothing of them.
#ifndef ZEL_HOST_PRESENTATION_FRAME_SINK_H
#define ZEL_HOST_PRESENTATION_FRAME_SINK_H

#include <cstdint>
#include <memory>

#include "shared_mapping.h"

namespace zel::host {

// What a frame shows: a posted buffer's pixels, or a composed frame's.
// Whoever holds `pixels` keeps them alive.
struct Picture {
  std::shared_ptr<const SharedMapping> pixels;
  int32_t width = 0, height = 0;
  uint32_t gl_format = 0, gl_type = 0;
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // From any serving thread: `shown` is presented as frame `number`. Must
  // not wait on an output.
  virtual void present(const Picture& shown, uint64_t number) = 0;
};

}  // namespace zel::host

#endif
