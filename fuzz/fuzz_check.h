// The fuzzers' assertion: a failed check aborts, which libFuzzer reports
// with the input that caused it.
#ifndef ZEL_FUZZ_FUZZ_CHECK_H
#define ZEL_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define CHECK(condition)                                                                  \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

#endif
