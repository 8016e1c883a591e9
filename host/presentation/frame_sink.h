// Where a presented buffer goes: the frame outputs take it from here, so that
// presentation knows nothing of them.
#ifndef ZEL_HOST_PRESENTATION_FRAME_SINK_H
#define ZEL_HOST_PRESENTATION_FRAME_SINK_H

#include <cstdint>

#include "buffer_store.h"

namespace zel::host {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // From any serving thread: `shown` is presented as frame `number`. Must
  // not wait on an output.
  virtual void present(const HostBuffer& shown, uint64_t number) = 0;
};

}  // namespace zel::host

#endif
