// The rule of each request, written once: the body it must have, its name in
// the host's log, and the record that answers it. The host's dispatch, the
// library's wait and the host fuzzer all read it here.
//
// Every request is answered only when its sender asks (kFlagAnswer), and then
// always with the record its type names, a refused one too (with the status
// set); a message too short to name a type, or whose type is no request, gets
// an Answer.
#ifndef ZEL_PROTOCOL_REQUESTS_H
#define ZEL_PROTOCOL_REQUESTS_H

#include <stddef.h>
#include <stdint.h>

#include "zel_protocol.h"

namespace zel::wire {

// A request whose body is the header alone.
struct HeaderOnly {
  Header header;
};
static_assert(sizeof(HeaderOnly) == sizeof(Header), "a header-only body is the header");

// Body and answer record of each request type, for code that names the type
// at compile time.
template <Type kType> struct Request;
#define ZEL_WIRE_REQUEST(type, body, reply, text) \
  template <> struct Request<Type::type> {        \
    using Body = body;                            \
    using Reply = reply;                          \
    static constexpr const char* name = text;     \
  }
ZEL_WIRE_REQUEST(kHello, HelloRequest, HelloAnswer, "hello");
ZEL_WIRE_REQUEST(kCreate, CreateRequest, Answer, "create");
ZEL_WIRE_REQUEST(kDestroy, IdRequest, Answer, "destroy");
ZEL_WIRE_REQUEST(kRegister, IdRequest, Answer, "register");
ZEL_WIRE_REQUEST(kUnregister, IdRequest, Answer, "unregister");
ZEL_WIRE_REQUEST(kMap, IdRequest, MapAnswer, "map");
ZEL_WIRE_REQUEST(kUpdate, UpdateRequest, Answer, "update");
ZEL_WIRE_REQUEST(kPost, HeaderOnly, Answer, "post");
ZEL_WIRE_REQUEST(kGlTransport, HeaderOnly, Answer, "gl-transport");
ZEL_WIRE_REQUEST(kStage, StageRequest, StageAnswer, "stage");
ZEL_WIRE_REQUEST(kStagedUpdate, StagedUpdateRequest, Answer, "staged update");
ZEL_WIRE_REQUEST(kComeback, ComebackRequest, Answer, "comeback");
ZEL_WIRE_REQUEST(kCompose, ComposeRequest, Answer, "compose");
ZEL_WIRE_REQUEST(kRing, HeaderOnly, Answer, "ring");
ZEL_WIRE_REQUEST(kRingDoorbell, HeaderOnly, Answer, "ring doorbell");
ZEL_WIRE_REQUEST(kInspect, IdRequest, MapAnswer, "inspect");
ZEL_WIRE_REQUEST(kStats, HeaderOnly, StatsAnswer, "stats");
#undef ZEL_WIRE_REQUEST

// The same, for code that reads the type off the wire.
struct RequestRule {
  Type type;
  const char* name;
  uint32_t body_bytes;    // the whole message, header included (without its items)
  uint32_t answer_bytes;  // the record that answers it
  // A request that carries a list: the bytes of one item after the body, and
  // the most items. 0 for a request of one size.
  uint32_t item_bytes = 0;
  uint32_t max_items = 0;
};

template <Type kType>
constexpr RequestRule rule_of() {
  return {kType, Request<kType>::name, sizeof(typename Request<kType>::Body),
          sizeof(typename Request<kType>::Reply)};
}
template <>
constexpr RequestRule rule_of<Type::kCompose>() {
  return {Type::kCompose, Request<Type::kCompose>::name, sizeof(ComposeRequest), sizeof(Answer),
          sizeof(ComposeLayer), kMaxComposeLayers};
}

inline constexpr RequestRule kRequestRules[] = {
    rule_of<Type::kHello>(),      rule_of<Type::kCreate>(),      rule_of<Type::kDestroy>(),
    rule_of<Type::kRegister>(),   rule_of<Type::kUnregister>(),  rule_of<Type::kMap>(),
    rule_of<Type::kUpdate>(),     rule_of<Type::kPost>(),        rule_of<Type::kGlTransport>(),
    rule_of<Type::kStage>(),      rule_of<Type::kStagedUpdate>(), rule_of<Type::kInspect>(),
    rule_of<Type::kStats>(),      rule_of<Type::kComeback>(),     rule_of<Type::kCompose>(),
    rule_of<Type::kRing>(),       rule_of<Type::kRingDoorbell>(),
};

// The rule of a request type, or null for a value that names no request
// (kAnswer among them).
constexpr const RequestRule* find_rule(uint32_t type) {
  for (const RequestRule& rule : kRequestRules)
    if (static_cast<uint32_t>(rule.type) == type) return &rule;
  return nullptr;
}

// Whether a message of `length` bytes has the size its rule allows: the body
// alone, or the body and a whole number of items, at most max_items. (Whether
// the count field agrees is the request's own check.)
constexpr bool fits_body(const RequestRule& rule, size_t length) {
  if (rule.item_bytes == 0) return length == rule.body_bytes;
  if (length < rule.body_bytes) return false;
  const size_t items = length - rule.body_bytes;
  return items % rule.item_bytes == 0 && items / rule.item_bytes <= rule.max_items;
}
static_assert(fits_body(rule_of<Type::kCompose>(), kMaxMessageBytes) &&
                  !fits_body(rule_of<Type::kCompose>(), kMaxMessageBytes + sizeof(ComposeLayer)),
              "the longest list is the longest message");

// The size of the record that answers a message of `length` bytes whose
// header (when it has one) names `type`.
constexpr size_t answer_bytes_for(uint32_t type, size_t length) {
  const RequestRule* rule = length >= sizeof(Header) ? find_rule(type) : nullptr;
  return rule != nullptr ? rule->answer_bytes : sizeof(Answer);
}

// Every answer record begins with the header and the status, so that a
// refusal is the record zero-filled with the two set.
template <typename Record>
constexpr bool status_follows_header() {
  return offsetof(Record, header) == 0 && offsetof(Record, status) == sizeof(Header);
}
static_assert(status_follows_header<Answer>() && status_follows_header<HelloAnswer>() &&
                  status_follows_header<MapAnswer>() && status_follows_header<StatsAnswer>() &&
                  status_follows_header<StageAnswer>(),
              "answers: header, then status");

}  // namespace zel::wire

#endif
