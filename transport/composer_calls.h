// What the hardware composer asks of the host renderer, through libzel.so:
// a display's layer list for the host to compose from buffers this process
// holds there. Callable from any thread, with no lock held by the caller.
#ifndef ZEL_TRANSPORT_COMPOSER_CALLS_H
#define ZEL_TRANSPORT_COMPOSER_CALLS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The most layers one list can have, whatever the host.
#define ZEL_MAX_COMPOSE_LAYERS 32

enum {
  ZEL_BLENDING_NONE = 1,           // the source's alpha is ignored
  ZEL_BLENDING_PREMULTIPLIED = 2,  // the source's colours carry its alpha
  ZEL_BLENDING_COVERAGE = 3,       // the source's alpha is applied to its colours
};
// Flips, then a quarter turn clockwise, in the platform's bits.
enum { ZEL_TRANSFORM_FLIP_H = 1, ZEL_TRANSFORM_FLIP_V = 2, ZEL_TRANSFORM_ROT_90 = 4 };

// One layer: a part of a host buffer (crop, in its pixels) placed unscaled at
// a rectangle of the display (frame), both with exclusive right and bottom
// edges. The frame has the crop's size, its sides swapped under a quarter
// turn; it may reach beyond the display, which clips it.
typedef struct ZelComposeLayer {
  uint64_t hostId;
  int32_t cropLeft, cropTop, cropRight, cropBottom;
  int32_t frameLeft, frameTop, frameRight, frameBottom;
  uint32_t blending;    // ZEL_BLENDING_*
  uint32_t planeAlpha;  // 0 to 255, applied to the whole layer; 255 with ZEL_BLENDING_NONE
  uint32_t transform;   // ZEL_TRANSFORM_* bits
  uint32_t reserved;    // 0
} ZelComposeLayer;

// The most layers one list may have on the host reached now (connecting if
// need be); 0 when no host composes lists.
uint32_t ZelHostComposeLimit(void);
// Non-zero when this process holds the host buffer: it created or
// registered it.
int32_t ZelHostHoldsBuffer(uint64_t hostId);
// Shows `count` layers, bottom first, in place of the previous list: one
// message. Returns once the host no longer reads the layers' buffers (their
// pixels may change again), with 0, or a negative errno value: the host's
// refusal (nothing of the list is shown), -EPERM for a buffer this process
// does not hold, -E2BIG beyond the host's limit, or the link's failure.
int32_t ZelHostCompose(const ZelComposeLayer* layers, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
