// Numbers and sizes as a person writes them in a program's options: digits
// only (no sign, space or base prefix) within a range, bytes with a binary
// unit, and a size as two numbers joined by 'x'. Every program reads its
// options this one way.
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

// A number of bytes: digits, or digits and a binary unit (K, M, G or T,
// alone or as KiB, MiB, GiB, TiB: "512M" and "512MiB" are 512 * 2^20), as
// the programs print their defaults. `value` is set only within the range.
[[nodiscard]] inline bool parse_byte_count(const char* text, uint64_t low, uint64_t high,
                                           uint64_t& value) {
  if (text == nullptr) return false;
  const char* unit = text;
  while (*unit >= '0' && *unit <= '9') ++unit;
  static constexpr char kUnits[] = "KMGT";
  const char* found = *unit != '\0' ? std::strchr(kUnits, *unit) : nullptr;
  if (*unit != '\0' && (found == nullptr || (unit[1] != '\0' && std::strcmp(unit + 1, "iB") != 0)))
    return false;
  uint64_t number = 0;
  if (!parse_whole_number(std::string(text, unit).c_str(), 0, UINT64_MAX, number)) return false;
  const unsigned shift = found != nullptr ? 10 * unsigned(found - kUnits + 1) : 0;
  if (shift != 0 && number > (UINT64_MAX >> shift)) return false;
  number <<= shift;
  if (number < low || number > high) return false;
  value = number;
  return true;
}

// A window's scale, window pixels per display pixel: digits and a point
// only (no sign, exponent or space), from 0.25 to 8.
inline constexpr char kWindowScaleWanted[] = "wants a scale from 0.25 to 8";
[[nodiscard]] inline bool parse_window_scale(const char* text, double& scale) {
  if (text == nullptr || *text == '\0' || std::strspn(text, "0123456789.") != std::strlen(text))
    return false;
  char* end = nullptr;
  const double read = std::strtod(text, &end);
  if (*end != '\0' || !(read >= 0.25 && read <= 8)) return false;
  scale = read;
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
