// Numbers and sizes as a person writes them in a program's options: digits
// only (no sign, space or base prefix) within a range, and a size as two such
// numbers joined by 'x'. Every program reads its options this one way.
#ifndef ZEL_COMMON_OPTION_TEXT_H
#define ZEL_COMMON_OPTION_TEXT_H

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zel {

// `value` is set only when the text is a number from `low` to `high`.
[[nodiscard]] inline bool parse_whole_number(const char* text, uint64_t low, uint64_t high,
                                             uint64_t& value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long number = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || number < low || number > high) return false;
  value = number;
  return true;
}

// "WxH", each side from `low` to `high`.
[[nodiscard]] inline bool parse_size(const char* text, uint64_t low, uint64_t high,
                                     uint64_t& width, uint64_t& height) {
  const char* x = text != nullptr ? std::strchr(text, 'x') : nullptr;
  if (x == nullptr) return false;
  const std::string first(text, x);
  return parse_whole_number(first.c_str(), low, high, width) &&
         parse_whole_number(x + 1, low, high, height);
}

}  // namespace zel

#endif
