// Pixels read back from the host against those a test expected.
#ifndef ZEL_TESTS_SAME_PIXELS_H
#define ZEL_TESTS_SAME_PIXELS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace zel::test {

// Whether pixels read back are those expected; when not, says where they
// differ (how many bytes, the first and last, with their values), where a
// plain comparison would print the first bytes of each.
inline ::testing::AssertionResult same_pixels(const std::vector<unsigned char>& actual,
                                              const std::vector<unsigned char>& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  if (actual.size() != expected.size())
    return ::testing::AssertionFailure() << actual.size() << " bytes read back where " << expected.size()
                                         << " were expected";
  size_t first = actual.size(), last = 0, differing = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] == expected[i]) continue;
    first = std::min(first, i);
    last = i;
    ++differing;
  }
  char values[64];
  std::snprintf(values, sizeof values, "0x%02x where 0x%02x was expected", actual[first], expected[first]);
  return ::testing::AssertionFailure() << "the pixels differ in " << differing << " of " << actual.size()
                                       << " bytes, first at byte " << first << " (" << values
                                       << "), last at byte " << last;
}

}  // namespace zel::test

#endif
