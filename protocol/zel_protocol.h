// The wire protocol between the guest's transport library (i686) and the host
// renderer (x86-64). This header is the only place the layout lives.
//
// Transport: one Unix-domain SOCK_SEQPACKET connection per guest process, so
// every message arrives whole or is seen to be truncated. Every message is a
// Header followed by the body its type names; every field is a fixed-width
// little-endian integer and every record is laid out identically by both
// compilers (64-bit fields sit on 8-byte offsets, sizes are multiples of 8;
// the static_asserts below and the layout test check it on each side).
// Nothing on the wire is a pointer.
//
// Pixels never travel in messages: the host keeps each buffer's pixels in a
// memory file that it hands (SCM_RIGHTS, with a MapAnswer) to a connection
// that created or registered the buffer. The guest writes rows straight into
// its mapping and then sends an Update naming the rectangle.
#ifndef ZEL_PROTOCOL_ZEL_PROTOCOL_H
#define ZEL_PROTOCOL_ZEL_PROTOCOL_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "gl_formats.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "records are copied as they are: both sides must be little-endian");

namespace zel::wire {

inline constexpr uint32_t kVersion = 3;
inline constexpr uint32_t kMagic = 0x4C45545A;  // "ZTEL" in memory order

// Most layers one composition list carries, whatever the host's --max-layers.
inline constexpr uint32_t kMaxComposeLayers = 32;

// What each request's body is and which record answers it: requests.h.
enum class Type : uint32_t {
  kHello = 1,
  kCreate = 2,       // answered with the new id in Answer::value
  kDestroy = 3,
  kRegister = 4,
  kUnregister = 5,
  kMap = 6,          // answered with the buffer's memory file attached
  kUpdate = 7,
  kPost = 8,
  kGlTransport = 9,  // answered with the answer in Answer::value
  kStage = 10,       // answered with a staging memory file attached
  kStagedUpdate = 11,
  kComeback = 12,    // a buffer this process held on an earlier connection
  kCompose = 13,     // a layer list for the host to compose; answered once it is done with it
  kRing = 14,        // answered with another update ring of the connection (memory file attached)
  kRingDoorbell = 15,  // the ring has records; sent only while the host sleeps on it
  // Inspection, answered only by a host started with --inspect.
  kInspect = 100,    // answered with a read-only descriptor of the pixels
  kStats = 101,
  kAnswer = 200,     // host to guest
};

// Set on a request whose sender waits for the answer; the host answers only
// such requests, refused ones too.
inline constexpr uint32_t kFlagAnswer = 1;

struct Header {
  uint32_t magic;     // kMagic
  uint32_t type;      // Type
  uint32_t length;    // bytes of the whole message, header included
  uint32_t sequence;  // chosen by the guest, echoed in the answer
  uint32_t flags;     // kFlag*
  uint32_t reserved;  // 0
};

struct HelloRequest {
  Header header;
  uint32_t version;  // kVersion
  uint32_t pid;      // for the host's log only
};

struct CreateRequest {
  Header header;
  int32_t width;
  int32_t height;
  uint32_t gl_format;
  uint32_t gl_type;
};

struct IdRequest {
  Header header;
  uint64_t id;
};

struct UpdateRequest {
  Header header;
  uint64_t id;
  int32_t left;
  int32_t top;
  int32_t width;
  int32_t height;
  uint32_t gl_format;
  uint32_t gl_type;
  uint64_t byte_count;  // width * height * bytes per pixel, as written
};

// Status: 0 or a negative errno value (for example -EINVAL for a bad
// message, -ENOENT for an unknown id, -ENOMEM beyond the memory cap, -EPROTO
// for a version the host does not speak, -EPERM for a buffer that is not
// this connection's).
// What a guest can make the host hold is bounded; a request beyond a bound
// is refused with kBudgetRefusal and names the bound: in Answer.value for a
// create, in HelloAnswer.budget for a connection. Each is a host option.
enum class Budget : uint32_t {
  kNone = 0,
  kConnections = 1,         // connections in total
  kUserConnections = 2,     // connections of one user
  kBuffers = 3,             // live buffers in total
  kConnectionBuffers = 4,   // live buffers one connection created
  kBytes = 5,               // memory charged for all buffers
  kConnectionBytes = 6,     // memory charged for one connection's buffers
  kBufferFiles = 7,         // memory files the host holds for buffers
  kHostDescriptors = 8,     // the host is at its descriptor limit
  kUserBuffers = 9,         // live buffers the connections of one user created
  kUserBytes = 10,          // memory charged for one user's buffers and stages
  kLayers = 11,             // layers in one composition list
};
// The highest budget: whatever counts refusals by budget sizes itself on it.
inline constexpr Budget kLastBudget = Budget::kLayers;
inline constexpr int32_t kBudgetRefusal = -EDQUOT;
// A hello from a process of another user than the host's, which the host
// serves only with --allow-other-users: HelloAnswer.served_uid names its user.
inline constexpr int32_t kOtherUserRefusal = -EACCES;

inline constexpr char kUnknownBudget[] = "an unknown budget";
// The host option that sets a budget, as both sides name it in their logs.
inline constexpr const char* budget_option(Budget budget) {
  switch (budget) {
    case Budget::kConnections: return "--max-connections";
    case Budget::kUserConnections: return "--max-connections-per-user";
    case Budget::kBuffers: return "--max-buffers";
    case Budget::kConnectionBuffers: return "--max-buffers-per-connection";
    case Budget::kBytes: return "--max-buffer-bytes";
    case Budget::kConnectionBytes: return "--max-connection-bytes";
    case Budget::kBufferFiles: return "--max-buffer-files";
    case Budget::kHostDescriptors: return "the host's descriptor limit";
    case Budget::kUserBuffers: return "--max-buffers-per-user";
    case Budget::kUserBytes: return "--max-buffer-bytes-per-user";
    case Budget::kLayers: return "--max-layers";
    case Budget::kNone: break;
  }
  return kUnknownBudget;
}
static_assert(budget_option(static_cast<Budget>(static_cast<uint32_t>(kLastBudget) + 1)) == kUnknownBudget,
              "a budget past kLastBudget: move kLastBudget to it");

// What a process shows to bring a buffer back on a later connection (to
// this host or to one started after it): a keyed digest that the host hands
// out with the id at create and register, and that only the key's owner can
// make. Nothing in a handle carries it, so an id learnt from a handle proves
// nothing.
struct HoldTag {
  uint64_t words[2];
};

struct Answer {
  Header header;
  int32_t status;
  uint32_t request_type;
  uint64_t value;
  HoldTag tag;  // create and register: the proof that goes with the id; else 0
  // 0. Keeps the record's size apart from every other answer's, so that a
  // reply of the wrong kind shows by its size alone.
  uint64_t reserved;
};

// Bringing back, on a new connection, a buffer that this process created or
// registered on an earlier one, with the tag it got then. The creator's tag
// covers the geometry, which a created buffer comes back with; a registration
// names the id alone. Answered with an Answer whose value is kComebackFill
// (the buffer's new memory file attached: copy the pixels into it) or 0, or
// the budget a refusal names.
enum class Held : uint32_t {
  kCreated = 1,
  kRegistered = 2,
};
inline constexpr uint32_t kComebackHasPixels = 1;  // the sender still holds the last pixels
inline constexpr uint64_t kComebackFill = 1;

struct ComebackRequest {
  Header header;
  uint64_t id;
  int32_t width;       // kCreated: the geometry the buffer was created with
  int32_t height;
  uint32_t gl_format;
  uint32_t gl_type;
  uint32_t held;       // Held
  uint32_t flags;      // kComeback*
  HoldTag tag;
};

struct HelloAnswer {
  Header header;
  int32_t status;
  uint32_t version;  // the host's kVersion
  uint32_t budget;   // Budget, when status is kBudgetRefusal
  uint32_t served_uid;  // the user the host serves, when status is kOtherUserRefusal; else 0
  uint32_t max_layers;  // most layers a composition list may have here (--max-layers); 0: none
  uint32_t reserved;    // 0
};

struct MapAnswer {
  Header header;
  int32_t status;
  int32_t width;
  int32_t height;
  uint32_t gl_format;
  uint32_t gl_type;
  uint32_t reserved;
  uint64_t byte_count;  // pixel bytes at the start of the memory file
};

struct StatsAnswer {
  Header header;
  int32_t status;
  uint32_t staged_uploads;  // of `uploads`, those copied from staging memory
  uint64_t frames;        // posts that presented a buffer
  uint64_t posts;
  uint64_t uploads;
  uint64_t upload_bytes;
  uint64_t live_buffers;
  uint64_t buffer_bytes;
  uint64_t connections;
  uint64_t presented_id;  // the buffer shown by the latest frame, 0 for none
};

// Staging memory: a memory file the host makes, seals and hands to the one
// connection that asked, in which the guest packs a rectangle and then names
// it in a StagedUpdate instead of copying it into the buffer itself. The host
// copies it into the buffer when it takes the update, off the guest's thread, and writes
// the update's ticket into the file's first page (StageControl at offset 0):
// the stage is the guest's again. The host writes that page and reads only
// the pixels, which begin at kStagePixelsOffset; one stage carries one update
// at a time, and a stage named while its copy is pending is refused.
inline constexpr uint32_t kStagePixelsOffset = 4096;

struct StageControl {
  uint64_t copied;  // ticket of the latest staged update copied out, 0 for none
};

struct StageRequest {
  Header header;
  uint64_t bytes;  // pixel bytes wanted
};

struct StageAnswer {
  Header header;
  int32_t status;
  uint32_t reserved;
  uint64_t stage;  // the stage's id, this connection's only
  uint64_t bytes;  // pixel bytes it holds after kStagePixelsOffset
};

// An update whose rows lie packed at the stage's pixels.
struct StagedUpdateRequest {
  UpdateRequest update;  // its header is the message's
  uint64_t stage;
  uint64_t ticket;       // chosen by the guest, not 0; written back when copied
};

// The update ring: a memory file the host makes and seals for one
// connection, in which the guest writes the records of plain updates (the
// pixels already in the buffer's memory, as for an Update) and the host
// takes them, so that a stream of updates costs no system call while the
// host's thread serving the connection is awake. The guest writes a record
// at slot tail % kRingSlots and publishes tail + 1; then it reads
// awake_until and, unless that lies ahead of its monotonic clock (in ms,
// compared as a wrapping 32-bit difference) and the new tail is at most
// awake_through, sends a RingDoorbell (past awake_through, one per value of
// it: the host reads tail again after each awake_through it writes). The host keeps awake_until a little
// ahead while its thread serves the connection and while the ring brings
// records (awake_through a few records past what it took), and sets it to
// now when it stops looking, then reads tail again. Both sides
// store and then load sequentially consistently, so a record is either seen
// then or rung for; a host that died lets awake_until run out, and the
// guest's next record rings and finds the connection gone. The host takes
// every published record before each message of the connection, so records
// and messages keep the order of each thread's calls; it copies a record
// out once and checks the copy as it checks an Update, keeps its own count
// of what it took (written back to head, which the guest reads only to know
// when a slot is free), and ends the connection whose tail is
// more than kRingSlots past that count.
//
// A connection may ask for a ring again, up to kMaxRingsPerConnection (past
// that, and from an older host, the answer is -EEXIST), so that threads of
// one guest publish each in a ring of its own, each with its own tail and
// lease. The host takes every ring of the connection before each of its
// messages: a thread's records still come before its later messages, and
// records of different threads have no order between them.
inline constexpr uint32_t kRingSlots = 256;  // a power of two
inline constexpr uint32_t kMaxRingsPerConnection = 8;
inline constexpr uint32_t kRingSlotsOffset = 4096;

struct RingControl {
  uint32_t tail;        // guest: records published, counting from 0 and wrapping
  uint32_t head;        // host: records taken
  uint32_t awake_until;  // host: CLOCK_MONOTONIC ms until which records need no doorbell
  uint32_t awake_through;  // host: the tail up to which they need none (0 from a host that says nothing)
};

struct RingRecord {
  uint64_t id;
  int32_t left;
  int32_t top;
  int32_t width;
  int32_t height;
  uint32_t gl_format;
  uint32_t gl_type;
  uint64_t byte_count;
};

// Whether a ring's awake_until lies ahead of `now_ms`.
inline constexpr bool ring_awake_at(uint32_t awake_until, uint32_t now_ms) {
  return int32_t(awake_until - now_ms) > 0;
}

// Whether a record that made the ring's tail `tail` needs no doorbell.
inline constexpr bool ring_quiet(const RingControl& control, uint32_t tail, uint32_t now_ms) {
  return ring_awake_at(control.awake_until, now_ms) && int32_t(control.awake_through - tail) >= 0;
}

inline constexpr uint32_t kRingBytes = kRingSlotsOffset + kRingSlots * sizeof(RingRecord);

// Composition on the host: a guest hands its display's layer list, bottom
// layer first, and the host composes it into the presented frame from the
// buffers' pixels as their unlocks left them (no pixels travel with a list).
// A list replaces the connection's previous one whole; an empty list shows
// the display cleared to opaque black. The host composes at most once per
// refresh from the newest list (every list with --unpaced) and answers a
// ComposeRequest that asks for it once it no longer reads the list's
// buffers: when a frame composed from the list is complete (Answer.value:
// that frame's number) or a newer list replaced it first (value 0). A list
// it refuses is answered at once and composes nothing; the previous list
// stays shown.
enum class Blending : uint32_t {
  kNone = 1,           // the source's alpha is ignored: dst = src
  kPremultiplied = 2,  // dst = src * a + dst * (1 - src.alpha * a)
  kCoverage = 3,       // dst = src * src.alpha * a + dst * (1 - src.alpha * a)
};
// Transform bits, the platform's own: the crop is flipped horizontally, then
// vertically, then turned 90 degrees clockwise, each when its bit is set.
inline constexpr uint32_t kTransformFlipH = 1;
inline constexpr uint32_t kTransformFlipV = 2;
inline constexpr uint32_t kTransformRotate90 = 4;
inline constexpr uint32_t kTransformBits = 7;
// Frame coordinates lie within +-kMaxFrameCoordinate.
inline constexpr int32_t kMaxFrameCoordinate = 32767;

// Edges in pixels: [left, right) x [top, bottom).
struct Rect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

struct ComposeLayer {
  uint64_t id;   // a buffer this connection created or registered
  HoldTag tag;   // the one the host answered its create or register with
  Rect crop;     // within the buffer, not empty
  // On the display, clipped to it; not empty, and of the crop's size (its
  // sides swapped under kTransformRotate90): the host does not scale.
  Rect frame;
  uint32_t blending;     // Blending
  uint32_t plane_alpha;  // a in the blendings above, 0 to 255; 255 for kNone
  uint32_t transform;    // kTransform* bits
  uint32_t reserved;     // 0
};

// The message is the head followed by layer_count layers; its length is
// compose_message_bytes(layer_count).
struct ComposeRequest {
  Header header;
  uint32_t layer_count;  // at most kMaxComposeLayers and the host's --max-layers
  uint32_t flags;        // 0
};

// A whole list as a sender lays it out, of which only the head and the first
// layer_count layers are sent.
struct ComposeMessage {
  ComposeRequest head;
  ComposeLayer layers[kMaxComposeLayers];
};

inline constexpr uint32_t compose_message_bytes(uint32_t layer_count) {
  return uint32_t(sizeof(ComposeRequest) + layer_count * sizeof(ComposeLayer));
}

// Largest message either side sends or accepts: a full composition list.
inline constexpr uint32_t kMaxMessageBytes = compose_message_bytes(kMaxComposeLayers);

#define ZEL_WIRE_RECORD(type, bytes) \
  static_assert(sizeof(type) == (bytes) && sizeof(type) % 8 == 0, #type " layout")
ZEL_WIRE_RECORD(Header, 24);
ZEL_WIRE_RECORD(HelloRequest, 32);
ZEL_WIRE_RECORD(CreateRequest, 40);
ZEL_WIRE_RECORD(IdRequest, 32);
ZEL_WIRE_RECORD(UpdateRequest, 64);
ZEL_WIRE_RECORD(HoldTag, 16);
ZEL_WIRE_RECORD(Answer, 64);
ZEL_WIRE_RECORD(ComebackRequest, 72);
ZEL_WIRE_RECORD(HelloAnswer, 48);
ZEL_WIRE_RECORD(MapAnswer, 56);
ZEL_WIRE_RECORD(StatsAnswer, 96);
ZEL_WIRE_RECORD(StageControl, 8);
ZEL_WIRE_RECORD(StageRequest, 32);
ZEL_WIRE_RECORD(StageAnswer, 48);
ZEL_WIRE_RECORD(StagedUpdateRequest, 80);
ZEL_WIRE_RECORD(RingControl, 16);
ZEL_WIRE_RECORD(RingRecord, 40);
ZEL_WIRE_RECORD(Rect, 16);
ZEL_WIRE_RECORD(ComposeLayer, 72);
ZEL_WIRE_RECORD(ComposeRequest, 32);
ZEL_WIRE_RECORD(ComposeMessage, 32 + 72 * kMaxComposeLayers);
#undef ZEL_WIRE_RECORD
static_assert(offsetof(IdRequest, id) == 24 && offsetof(UpdateRequest, left) == 32 &&
              offsetof(UpdateRequest, byte_count) == 56 && offsetof(Answer, value) == 32 &&
              offsetof(MapAnswer, byte_count) == 48 && offsetof(StatsAnswer, frames) == 32 &&
              offsetof(StatsAnswer, presented_id) == 88 && offsetof(StageAnswer, stage) == 32 &&
              offsetof(StagedUpdateRequest, stage) == 64 &&
              offsetof(StagedUpdateRequest, ticket) == 72 && offsetof(Answer, tag) == 40 &&
              offsetof(ComebackRequest, width) == 32 && offsetof(ComebackRequest, tag) == 56 &&
              offsetof(ComposeLayer, tag) == 8 && offsetof(ComposeLayer, crop) == 24 &&
              offsetof(ComposeLayer, frame) == 40 && offsetof(ComposeLayer, blending) == 56 &&
              offsetof(ComposeMessage, layers) == sizeof(ComposeRequest) &&
              offsetof(HelloAnswer, max_layers) == 40,
              "64-bit fields on 8-byte offsets");

inline Header make_header(Type type, uint32_t length, uint32_t sequence, uint32_t flags) {
  return Header{kMagic, static_cast<uint32_t>(type), length, sequence, flags, 0};
}

// Pixel formats a host buffer may have: GL format and type to bytes per
// pixel, 0 for every pair the host refuses.
using zel::kGlRgb;
using zel::kGlRgba;
using zel::kGlUnsignedByte;
using zel::kGlUnsignedShort565;
inline constexpr uint32_t bytes_per_pixel(uint32_t gl_format, uint32_t gl_type) {
  return gl_bytes_per_pixel(gl_format, gl_type);
}

// width * height * bpp for non-negative sides, or false when a side is
// negative or the product does not fit 64 bits.
inline bool rectangle_bytes(int32_t width, int32_t height, uint32_t bpp, uint64_t* bytes) {
  if (width < 0 || height < 0) return false;
  uint64_t pixels = 0;
  if (__builtin_mul_overflow(uint64_t(width), uint64_t(height), &pixels)) return false;
  return !__builtin_mul_overflow(pixels, uint64_t(bpp), bytes);
}

}  // namespace zel::wire

#endif
