#include "hold_tags.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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
  if (!read_whole(fd.get(), key_, sizeof key_)) {
    why = path + ": cannot read the key";
    return false;
  }
  return true;
}

wire::HoldTag HoldTags::digest(const void* bytes, size_t length) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  HMAC(EVP_sha256(), key_, sizeof key_, static_cast<const unsigned char*>(bytes), length, mac,
       &mac_length);
  wire::HoldTag tag{};
  std::memcpy(&tag, mac, sizeof tag);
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
