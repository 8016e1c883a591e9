/*
 * Reads a password from the first line of a regular file and compares passwords. On failure the
 * caller's secret is left untouched and the reason is in `why`.
 */
#include "secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.h"

namespace zel::host {

namespace {

// Enough for any password a person types or a generator makes.
constexpr size_t kLongestLine = 4096;

}  // namespace

bool read_secret_file(const std::string& path, std::string& secret, std::string& why) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the file type is
  // checked.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || fstat(fd.get(), &info) != 0) {
    why = "cannot read the password from " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    why = "cannot read the password from " + path + ": it is not a regular file";
    return false;
  }
  std::string text(kLongestLine, '\0');
  size_t length = 0;
  for (ssize_t got; length < text.size() &&
                    (got = read(fd.get(), text.data() + length, text.size() - length)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = "cannot read the password from " + path + ": " + std::strerror(errno);
      return false;
    }
    length += size_t(got);
  }
  text.resize(length);
  // Without a newline, find() gives npos and the whole text stays; "abc\r\n" becomes "abc".
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    why = path + " holds an empty password";
    return false;
  }
  secret = std::move(text);
  return true;
}

// Goes through all of `given` instead of stopping at the first difference. `secret` must not be
// empty, as its size is the divisor. "abab" against "ab" matches byte for byte, and only the size
// check tells them apart.
bool same_secret(const std::string& given, const std::string& secret) {
  unsigned char differs = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i)
    differs |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
  return differs == 0;
}

}  // namespace zel::host
