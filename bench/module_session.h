// The module file of this build with both devices open, for a benchmark that
// cannot run without it.
#ifndef ZEL_BENCH_MODULE_SESSION_H
#define ZEL_BENCH_MODULE_SESSION_H

#include <cstdio>
#include <cstdlib>

#include "gralloc_session.h"

inline zel::GrallocSession open_both_devices() {
  zel::GrallocSession session = zel::GrallocSession::open(
      ZEL_MODULE_FILE, zel::GrallocSession::Devices::kAllocatorAndFramebuffer);
  if (!session.ok()) {
    std::fprintf(stderr, "cannot %s: %d\n", session.failed_step(), session.status());
    std::abort();
  }
  return session;
}

#endif
