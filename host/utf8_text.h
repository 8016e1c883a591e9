// Text a guest chose (its command name), made safe for readers that take
// only UTF-8: the timeline's JSON and the metrics page's label values.
#ifndef ZEL_HOST_UTF8_TEXT_H
#define ZEL_HOST_UTF8_TEXT_H

#include <cstddef>
#include <string>

namespace zel::host {

// The length of the UTF-8 sequence that starts `text` at `at`, or 0 when
// the bytes there are not one (overlong forms and surrogates among them).
size_t utf8_sequence(const std::string& text, size_t at);

// `text` with every byte that is not part of a UTF-8 sequence replaced by
// U+FFFD, the rest as it was.
std::string valid_utf8(const std::string& text);

}  // namespace zel::host

#endif
