// The proofs that a connection held a buffer: a keyed digest of the id (and,
// for its creator, its geometry), handed out at create and register and
// checked when a buffer is brought back on a later connection, to this host
// or to one started after it. The key lives in a file of the host's own
// directory, so that a host started later on the same socket checks the
// tags an earlier one handed out; nobody without the key can make one.
#ifndef ZEL_HOST_HOLD_TAGS_H
#define ZEL_HOST_HOLD_TAGS_H

#include <cstdint>
#include <memory>
#include <string>

#include "zel_protocol.h"

struct evp_mac_ctx_st;  // OpenSSL's EVP_MAC_CTX

namespace zel::host {

class HoldTags {
 public:
  HoldTags();
  ~HoldTags();
  HoldTags(const HoldTags&) = delete;
  HoldTags& operator=(const HoldTags&) = delete;

  static constexpr size_t kKeyBytes = 32;

  // Reads the key from `path`, or makes one there (random, mode 0600) when
  // there is none. A file that is not a regular file of this user's, closed
  // to others and of the key's size is refused: false, with `why`.
  bool open(const std::string& path, std::string& why);

  // Tags are checked on every composed list, a few per layer: each thread
  // makes them with its own copy of one context that holds the key already,
  // not by setting the digest up afresh. Thread-safe once open() has returned.
  wire::HoldTag created(uint64_t id, int32_t width, int32_t height, uint32_t gl_format,
                        uint32_t gl_type) const;
  wire::HoldTag registered(uint64_t id) const;
  // In constant time.
  static bool same(const wire::HoldTag& a, const wire::HoldTag& b);

 private:
  wire::HoldTag digest(const void* bytes, size_t length) const;

  struct FreeContext {
    void operator()(::evp_mac_ctx_st* context) const;
  };
  std::unique_ptr<::evp_mac_ctx_st, FreeContext> keyed_;
  // Which key the threads' copies were made from (one per open() in the process).
  uint64_t generation_ = 0;
};

}  // namespace zel::host

#endif
