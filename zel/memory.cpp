#include <cstdlib>

#include "support_calls.h"

extern "C" __attribute__((visibility("default"))) void* tq_malloc(uint32_t size) {
  return std::malloc(size);
}

extern "C" __attribute__((visibility("default"))) int tq_free(void* block) {
  std::free(block);
  return 0;
}
