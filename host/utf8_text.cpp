/*
 * Checks text one sequence at a time: utf8_sequence() decodes and judges a sequence, and
 * valid_utf8() walks the string by its answers.
 */
#include "utf8_text.h"

#include <cstdint>

namespace zel::host {

size_t utf8_sequence(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  // Lead bytes of two, three and four bytes: the bits they carry and the
  // least code point each length may encode.
  const size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                      : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  constexpr uint32_t kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
  constexpr uint32_t kLowest[] = {0, 0, 0x80, 0x800, 0x10000};
  uint32_t code = lead & kLeadBits[length];
  const uint32_t lowest = kLowest[length];
  // E2 82 AC starts with 0x2 from the lead, becomes 0x82, then 0x20AC, which is above the lowest
  // 0x800 and passes.
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(at + i) & 0x3F);
  }
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

std::string valid_utf8(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8_sequence(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Steps one byte only, so a good sequence right after a bad byte is still found: E2 82 41
      // gives two U+FFFD and then A.
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

}  // namespace zel::host
