#include "hold_tags.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "unique_fd.h"

namespace zel::host {

namespace {

bool read_whole(int fd, unsigned char* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t got = read(fd, bytes + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

// A new key is written under a name of its own and then linked into place,
// so that two hosts starting at once end up with one key, never half of one.
bool make_key(const std::string& path, std::string& why) {
  unsigned char key[HoldTags::kKeyBytes];
  if (getrandom(key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
    why = std::string("getrandom: ") + std::strerror(errno);
    return false;
  }
  const std::string draft = path + ".new." + std::to_string(getpid());
  unlink(draft.c_str());
  UniqueFd fd(::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const bool written = fd && write(fd.get(), key, sizeof key) == static_cast<ssize_t>(sizeof key) &&
                       fsync(fd.get()) == 0;
  const int error = errno;
  const bool linked = written && (link(draft.c_str(), path.c_str()) == 0 || errno == EEXIST);
  if (!linked) why = "writing " + path + ": " + std::strerror(written ? errno : error);
  unlink(draft.c_str());
  return linked;
}

}  // namespace

HoldTags::HoldTags() = default;
HoldTags::~HoldTags() = default;

void HoldTags::FreeContext::operator()(evp_mac_ctx_st* context) const { EVP_MAC_CTX_free(context); }

bool HoldTags::open(const std::string& path, std::string& why) {
  // Not blocking: a FIFO planted there would hold the open forever; the
  // checks below refuse it.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), kFlags));
  if (!fd && errno == ENOENT) {
    if (!make_key(path, why)) return false;
    fd.reset(::open(path.c_str(), kFlags));
  }
  struct stat info {};
  if (!fd || fstat(fd.get(), &info) != 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0 ||
      info.st_size != static_cast<off_t>(kKeyBytes)) {
    why = path + " must be a regular file of " + std::to_string(kKeyBytes) +
          " bytes that belongs to this user and is closed to others (mode 0600)";
    return false;
  }
  unsigned char key[kKeyBytes];
  if (!read_whole(fd.get(), key, sizeof key)) {
    why = path + ": cannot read the key";
    return false;
  }
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  keyed_.reset(hmac != nullptr ? EVP_MAC_CTX_new(hmac) : nullptr);
  EVP_MAC_free(hmac);
  char digest_name[] = "SHA256";
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0), OSSL_PARAM_construct_end()};
  const bool keyed = keyed_ != nullptr && EVP_MAC_init(keyed_.get(), key, sizeof key, parameters) == 1;
  static std::atomic<uint64_t> keys_read{0};
  generation_ = ++keys_read;
  OPENSSL_cleanse(key, sizeof key);
  if (!keyed) {
    keyed_.reset();
    why = "the tags' digest (HMAC-SHA256) is not available";
    return false;
  }
  return true;
}

wire::HoldTag HoldTags::digest(const void* bytes, size_t length) const {
  // A context of the thread's own, copied once from the keyed one: started
  // again without a key, it starts from the key it holds.
  struct ThreadContext {
    uint64_t generation = 0;
    std::unique_ptr<evp_mac_ctx_st, FreeContext> context;
  };
  thread_local ThreadContext mine;
  if (mine.generation != generation_ || mine.context == nullptr) {
    mine.context.reset(keyed_ != nullptr ? EVP_MAC_CTX_dup(keyed_.get()) : nullptr);
    mine.generation = generation_;
  }
  unsigned char mac[EVP_MAX_MD_SIZE] = {};
  size_t mac_length = 0;
  wire::HoldTag tag{};
  EVP_MAC_CTX* context = mine.context.get();
  if (context != nullptr && EVP_MAC_init(context, nullptr, 0, nullptr) == 1 &&
      EVP_MAC_update(context, static_cast<const unsigned char*>(bytes), length) == 1 &&
      EVP_MAC_final(context, mac, &mac_length, sizeof mac) == 1) {
    std::memcpy(&tag, mac, sizeof tag);
    return tag;
  }
  // Out of memory: a random tag, which no guest can match, so that the
  // buffer is refused rather than let through on a tag anyone could guess.
  while (getrandom(&tag, sizeof tag, 0) < 0 && errno == EINTR) {
  }
  return tag;
}

wire::HoldTag HoldTags::created(uint64_t id, int32_t width, int32_t height, uint32_t gl_format,
                                uint32_t gl_type) const {
  struct {
    uint32_t held;
    uint32_t reserved;
    uint64_t id;
    int32_t width, height;
    uint32_t gl_format, gl_type;
  } covered{uint32_t(wire::Held::kCreated), 0, id, width, height, gl_format, gl_type};
  return digest(&covered, sizeof covered);
}

wire::HoldTag HoldTags::registered(uint64_t id) const {
  struct {
    uint32_t held;
    uint32_t reserved;
    uint64_t id;
  } covered{uint32_t(wire::Held::kRegistered), 0, id};
  return digest(&covered, sizeof covered);
}

bool HoldTags::same(const wire::HoldTag& a, const wire::HoldTag& b) {
  return CRYPTO_memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace zel::host
