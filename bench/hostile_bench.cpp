// A well-behaved guest's synchronous call (ZelGetGlTransport through
// libzel.so, which waits for the host's answer) while 8 hostile guest
// processes flood the same zel-host, beside the same call on the host with
// nobody else: its p50 and p99 round trip. The hostile guests send, as fast
// as the host takes them, malformed messages, creates beyond their budget,
// answered requests they never read, registrations of ids they guess, and
// reconnect whenever the host drops them.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host_calls.h"
#include "host_process.h"
#include "module_session.h"
#include "ratio_report.h"
#include "raw_client.h"
#include "socket_path.h"
#include "thread_team.h"
#include "zel_protocol.h"

namespace {

using bench::monotonic_ns;
namespace wire = zel::wire;

constexpr int kHostileGuests = 8;
constexpr int kCalls = 2000;

std::string host_socket;

// Floods until killed.
[[noreturn]] void flood(unsigned seed) {
  std::mt19937 random(seed);
  zel::test::RawClient client;
  for (;;) {
    if (!client.open(host_socket)) {
      usleep(1000);
      continue;
    }
    for (int i = 0; i < 100000; ++i) {
      alignas(8) unsigned char bytes[64] = {};
      size_t length = sizeof(wire::Header);
      wire::Header header = wire::make_header(wire::Type::kGlTransport, sizeof header, i, 0);
      switch (random() % 4) {
        case 0:  // noise
          header.magic = static_cast<uint32_t>(random());
          break;
        case 1: {  // beyond its budget soon enough: 1 GiB each
          wire::CreateRequest create{wire::make_header(wire::Type::kCreate, sizeof create, i, 0),
                                     16384, 16384, wire::kGlRgba, wire::kGlUnsignedByte};
          std::memcpy(bytes, &create, sizeof create);
          length = sizeof create;
          break;
        }
        case 2:  // answered, never read
          header.flags = wire::kFlagAnswer;
          break;
        default: {  // a guessed id
          wire::IdRequest request{wire::make_header(wire::Type::kRegister, sizeof request, i, 0),
                                  (uint64_t(random()) << 32) | random()};
          std::memcpy(bytes, &request, sizeof request);
          length = sizeof request;
          break;
        }
      }
      if (length == sizeof(wire::Header)) std::memcpy(bytes, &header, sizeof header);
      if (send(client.socket(), bytes, length, MSG_NOSIGNAL) < 0) break;
    }
  }
}

double percentile_us(std::vector<int64_t>& samples, double fraction) {
  const size_t at = std::min(samples.size() - 1, size_t(fraction * double(samples.size())));
  std::nth_element(samples.begin(), samples.begin() + at, samples.end());
  return double(samples[at]) / 1e3;
}

void SyncCall(benchmark::State& state) {
  const bool flooded = state.range(0) != 0;
  for (auto _ : state) {
    std::vector<pid_t> hostile;
    for (int i = 0; flooded && i < kHostileGuests; ++i) {
      const pid_t child = fork();
      if (child == 0) flood(1234u + unsigned(i));
      hostile.push_back(child);
    }
    if (flooded) usleep(200'000);  // the flood under way
    std::vector<int64_t> samples;
    samples.reserve(kCalls);
    bool failed = false;
    const int64_t start = monotonic_ns();
    for (int i = 0; i < kCalls; ++i) {
      const int64_t before = monotonic_ns();
      failed |= ZelGetGlTransport() != 7;
      samples.push_back(monotonic_ns() - before);
    }
    const int64_t elapsed = monotonic_ns() - start;
    for (pid_t child : hostile) kill(child, SIGKILL);
    for (pid_t child : hostile) waitpid(child, nullptr, 0);
    if (failed) return state.SkipWithError("a call of the well-behaved guest failed");
    state.SetIterationTime(double(elapsed) / 1e9 / kCalls);
    state.counters["p50_us"] = percentile_us(samples, 0.50);
    state.counters["p99_us"] = percentile_us(samples, 0.99);
    state.counters["max_us"] = percentile_us(samples, 1.0);
  }
}

}  // namespace

#define ZEL_SYNC "sync call of a well-behaved guest, 8 hostile guests flooding, beside an idle host"
BENCHMARK(SyncCall)->Name(ZEL_SYNC "/flooded")->Arg(1)->Iterations(1)->Repetitions(5)
    ->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SyncCall)->Name(ZEL_SYNC "/baseline")->Arg(0)->Iterations(1)->Repetitions(5)
    ->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  zel::test::HostProcess host({"--gl-transport", "7"});
  if (!host.start()) {
    std::fprintf(stderr, "zel-host did not start\n");
    return 1;
  }
  host_socket = host.socket_path();
  setenv(zel::wire::kSocketSetting, host.socket_path().c_str(), 1);
  // The host logs each kind of refusal once per burst; its log is a file.
  return bench::run_with_ratio_table(argc, argv, {{ZEL_SYNC, "p99 within a few ms"}},
                                     {{"p50_us", "p50 us"}, {"p99_us", "p99 us"}, {"max_us", "max us"}});
}
