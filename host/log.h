// zel-host's log: one line per call on stderr, "TIME zel-host: ...". Lines go
// through a queue to a writer thread, so that a stderr that does not drain
// never stops the thread that logs; when the queue is full a line is
// dropped and counted, and the count is written with the next line that fits.
#ifndef ZEL_HOST_LOG_H
#define ZEL_HOST_LOG_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace zel::host {

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Waits (a bounded time) until every queued line is written: before exit.
void flush_log();

// Lines that guests can provoke at will (refusals) are let through once per
// burst: the first of a kind, then none of that kind for a second; the next
// one says how many were held back.
class BurstLimiter {
 public:
  // True when a line of `kind` may be written now; `held_back` is then the
  // number of lines of that kind not written since the last one.
  bool admit(const std::string& kind, uint64_t& held_back);

 private:
  struct Burst {
    std::chrono::steady_clock::time_point last;
    uint64_t held_back = 0;
  };
  std::map<std::string, Burst> bursts_;
};

}  // namespace zel::host

#endif
