/*
 * Turns a snapshot of the host's counters into Prometheus metric families when the page is
 * scraped. Starting reads the password, opens the listener, and registers the password check and
 * then the collector, whose Collect calls the sample function. The listener's descriptor is then
 * looked up among the process's own, because stopping needs it to wake the exposer's thread before
 * destroying the exposer. If listening fails, a trial bind of the same address supplies the
 * reason.
 */
#include "metrics_output.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "secret_file.h"
#include "unique_fd.h"
#include "utf8_text.h"

namespace zel::host {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily family(const char* name, const char* help, MetricType type) {
  MetricFamily made;
  made.name = name;
  made.help = help;
  made.type = type;
  return made;
}

// The value goes into the field that belongs to the type, so `type` must be that of the family the
// metric joins. Counts become doubles, which hold whole numbers exactly up to 2^53.
ClientMetric value_of(MetricType type, uint64_t value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  if (type == MetricType::Counter) metric.counter.value = double(value);
  else metric.gauge.value = double(value);
  return metric;
}

MetricFamily single(const char* name, const char* help, MetricType type, uint64_t value) {
  MetricFamily made = family(name, help, type);
  made.metric.push_back(value_of(type, value));
  return made;
}

// sample_ is called from the exposer's thread, not the one that called start, so whatever it reads
// must bear that for as long as the exposer lives.
class Collector final : public prometheus::Collectable {
 public:
  explicit Collector(std::function<MetricsSample()> sample) : sample_(std::move(sample)) {}

  std::vector<MetricFamily> Collect() const override {
    // Taken once per page, so that all families show the same sample.
    const MetricsSample s = sample_();
    constexpr MetricType kCounter = MetricType::Counter, kGauge = MetricType::Gauge;
    std::vector<MetricFamily> families = {
        single("zel_host_frames_presented_total", "Posts that presented a buffer", kCounter, s.frames),
        single("zel_host_posts_total", "Posts received", kCounter, s.posts),
        single("zel_host_uploads_total", "Updates taken into buffers", kCounter, s.uploads),
        single("zel_host_upload_bytes_total", "Pixel bytes of those updates", kCounter, s.upload_bytes),
        single("zel_host_staged_uploads_total", "Updates copied from staging memory", kCounter,
               s.staged_uploads),
        single("zel_host_buffers", "Live host buffers", kGauge, s.live_buffers),
        single("zel_host_buffer_bytes", "Pixel bytes of the live buffers", kGauge, s.buffer_bytes),
        single("zel_host_charged_bytes", "Memory the budgets count (buffers and stages)", kGauge,
               s.charged_bytes),
        single("zel_host_connections", "Guest connections", kGauge, s.connections),
        single("zel_host_output_frames_dropped_total", "Frames an output never got to", kCounter,
               s.dropped_frames),
        single("zel_host_comebacks_total",
               "Buffers and registrations guests brought back after a restart or a lost link",
               kCounter, s.comebacks),
    };
    MetricFamily refusals = family("zel_host_budget_refusals_total",
                                   "Requests refused by a budget, by the option that sets it", kCounter);
    // Number 0 gets no series. kBudgetCount is the last wire number plus one, so if the last
    // budget were 5, the loop would run from 1 to 5.
    for (size_t b = 1; b < kBudgetCount; ++b)
      refusals.metric.push_back(value_of(
          kCounter, s.refusals[b], {{"budget", wire::budget_option(static_cast<wire::Budget>(b))}}));
    families.push_back(std::move(refusals));
    MetricFamily frames = family("zel_host_guest_frames_presented_total",
                                 "Posts of a connected guest that presented a buffer", kCounter);
    MetricFamily bytes = family("zel_host_guest_upload_bytes_total",
                                "Pixel bytes a connected guest uploaded", kCounter);
    // A guest missing from the sample has no series on that page, and without guests both families
    // go out empty.
    for (const MetricsSample::Guest& guest : s.guests) {
      // A label value must be UTF-8, or the whole page fails to parse.
      const std::vector<ClientMetric::Label> labels = {{"command", valid_utf8(guest.command)},
                                                       {"pid", std::to_string(guest.pid)}};
      frames.metric.push_back(value_of(kCounter, guest.frames, labels));
      bytes.metric.push_back(value_of(kCounter, guest.upload_bytes, labels));
    }
    families.push_back(std::move(frames));
    families.push_back(std::move(bytes));
    return families;
  }

 private:
  std::function<MetricsSample()> sample_;
};

// The exposer's listening socket, found among this process's descriptors
// (the library keeps it to itself); -1 when none listens on `port`.
int listening_socket_on(uint16_t port) {
  // Opening the directory adds a descriptor that the listing shows as well; the loop skips it by
  // comparing with dirfd.
  DIR* fds = opendir("/proc/self/fd");
  int found = -1;
  // The condition also covers a failed opendir, which ends the loop at once, and a match, after
  // which no further entry is read.
  while (dirent* entry = fds != nullptr && found < 0 ? readdir(fds) : nullptr) {
    const int fd = std::atoi(entry->d_name);
    int listening = 0;
    socklen_t length = sizeof listening;
    sockaddr_storage address{};
    socklen_t address_length = sizeof address;
    // atoi would turn "." and ".." into 0, a real descriptor, so they are skipped by name.
    // Descriptors that are not sockets fail the first getsockopt, and connected sockets report
    // that they do not listen.
    if (entry->d_name[0] == '.' || fd == dirfd(fds) ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0)
      continue;
    // The port is stored in network byte order, hence ntohs. Other families, such as Unix sockets,
    // count as 0, which matches no port from 1 up.
    const uint16_t bound =
        address.ss_family == AF_INET    ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
        : address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
                                        : 0;
    if (bound == port) found = fd;
  }
  if (fds != nullptr) closedir(fds);
  return found;
}

// Why a TCP socket cannot be bound at ADDRESS:PORT (an errno value), or 0.
int bind_error(const std::string& address, uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  // Only a dotted IPv4 address passes; a host name or an IPv6 address gives EINVAL.
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) return EINVAL;
  const UniqueFd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int reuse = 1;
  // With SO_REUSEADDR, connections lingering from an earlier listener do not fail the probe, while
  // a port someone still listens on gives EADDRINUSE. The probe never listens, and its socket
  // closes on return.
  if (!probe || setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      bind(probe.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0)
    return errno;
  return 0;
}

}  // namespace

MetricsOutput::MetricsOutput() = default;
MetricsOutput::~MetricsOutput() { stop(); }

// May be called again, as the destructor does after an explicit stop: the second call finds no
// socket and no exposer.
void MetricsOutput::stop() {
  // The exposer's thread looks at its stop only between waits of up to two
  // seconds on its socket: shut, the socket ends the wait at once.
  if (listening_ >= 0) shutdown(listening_, SHUT_RDWR);
  // The exposer closes this descriptor, and its number may then go to another file, which a later
  // stop must not shut down.
  listening_ = -1;
  exposer_.reset();
}

bool MetricsOutput::start(const std::string& address, uint16_t port,
                          const std::string& password_file, std::function<MetricsSample()> sample,
                          std::string& why) {
  std::string password;
  // Read before anything listens, so that an unreadable password file leaves no port open.
  if (!password_file.empty() && !read_secret_file(password_file, password, why)) {
    why = "--metrics-password-file: " + why;
    return false;
  }
  // The exposer keeps only a weak reference to what is registered, so this member keeps the
  // collector alive; without it the page would lose these metrics when start returns.
  collector_ = std::make_shared<Collector>(std::move(sample));
  try {
    // One thread: a scrape reads a few counters, and a slow scraper holds
    // up no one but scrapers.
    exposer_ = std::make_unique<prometheus::Exposer>(address + ":" + std::to_string(port), 1);
  } catch (const std::exception& error) {
    // The library's words name no cause: a bind of our own finds it.
    const int cause = bind_error(address, port);
    // A cause of 0 means that the trial bind succeeded, so the library's own text is used. A port
    // in use ends the message with the system's "Address already in use".
    why = "metrics: cannot listen on " + address + ":" + std::to_string(port) + " (--metrics): " +
          (cause != 0 ? std::strerror(cause) : error.what());
    return false;
  }
  // Before the page exists, so that it is never served without the check.
  if (!password.empty())
    exposer_->RegisterAuth([password](const std::string&, const std::string& given) {
      // The user name is ignored. The password is captured by copy, because the local one is gone
      // when start returns.
      return same_secret(given, password);
    }, "zel-host metrics");
  exposer_->RegisterCollectable(collector_);
  // A result of -1 is no failure: the page is served all the same, and stop then goes without the
  // shutdown that cuts the exposer's wait short.
  listening_ = listening_socket_on(port);
  return true;
}

}  // namespace zel::host
