// What an operator scrapes: the host's counters as Prometheus text
// exposition over HTTP (prometheus-cpp), at `--metrics [ADDR:]PORT`. Every
// value is read from the host's own counters when a scrape comes, on the
// exposer's thread: nothing is counted for it on the way of a message.
#ifndef ZEL_HOST_METRICS_OUTPUT_H
#define ZEL_HOST_METRICS_OUTPUT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zel_protocol.h"

namespace prometheus {
class Exposer;
class Collectable;
}  // namespace prometheus

namespace zel::host {

// Budgets a refusal can name, by their wire number.
inline constexpr size_t kBudgetCount = static_cast<size_t>(wire::kLastBudget) + 1;

// The host as a scrape finds it.
struct MetricsSample {
  struct Guest {
    int pid = 0;
    std::string command;
    uint64_t frames = 0;        // its posts that presented a frame
    uint64_t upload_bytes = 0;
  };
  uint64_t frames = 0;
  uint64_t posts = 0;
  uint64_t uploads = 0;
  uint64_t upload_bytes = 0;
  uint64_t staged_uploads = 0;
  uint64_t live_buffers = 0;
  uint64_t buffer_bytes = 0;
  uint64_t charged_bytes = 0;
  uint64_t connections = 0;
  uint64_t refusals[kBudgetCount] = {};
  uint64_t dropped_frames = 0;
  uint64_t comebacks = 0;
  std::vector<Guest> guests;  // one per connection: at most the connection budget
};

class MetricsOutput {
 public:
  MetricsOutput();
  ~MetricsOutput();

  // Serves `sample()`'s values at http://ADDRESS:PORT/metrics until the
  // object goes, with a `password_file` only to those who give its password
  // (HTTP basic authentication, any user name); false with `why` when it
  // cannot listen there or read the password.
  bool start(const std::string& address, uint16_t port, const std::string& password_file,
             std::function<MetricsSample()> sample, std::string& why);
  // Stops serving and lets the port go, at once.
  void stop();

 private:
  std::shared_ptr<prometheus::Collectable> collector_;
  std::unique_ptr<prometheus::Exposer> exposer_;
  int listening_ = -1;  // the exposer's socket (its own to close)
};

}  // namespace zel::host

#endif
