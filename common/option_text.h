// Numbers and sizes as a person writes them in a program's options: digits
// only (no sign, space or base prefix) within a range, and a size as two such
// numbers joined by 'x'. Every program reads its options this one way.
#ifndef ZEL_COMMON_OPTION_TEXT_H
#define ZEL_COMMON_OPTION_TEXT_H

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zel {

// What a reader of one group of a program's options makes of argv[i]: not
// one of its options, taken (with its value), or refused with what is wrong.
enum class OptionMatch { kNotMine, kTaken, kRefused };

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

// "[ADDR:]PORT": an IPv4 address ("localhost" for 127.0.0.1; 127.0.0.1 when
// left out) and a port from 1 to 65535.
[[nodiscard]] inline bool parse_address_and_port(const std::string& text, std::string& address,
                                                 uint16_t& port) {
  const size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  in_addr parsed{};
  uint64_t number = 0;
  const std::string port_text = colon == std::string::npos ? text : text.substr(colon + 1);
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1 ||
      !parse_whole_number(port_text.c_str(), 1, 65535, number))
    return false;
  address = host;
  port = static_cast<uint16_t>(number);
  return true;
}

}  // namespace zel

#endif
