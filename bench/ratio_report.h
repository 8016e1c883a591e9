// Runs the registered benchmarks and prints one table: each measurement
// beside its baseline from the same run, and their ratio. Absolute times
// drift on shared machines; ratios measured in the same run do not.
//
// Names pair by their second part: "<measurement>/<variant>" is shown beside
// "<measurement>/baseline"; any further parts ("threads:8") stay in the
// measurement's name, and argument parts Google Benchmark appends (numbers,
// "real_time") are dropped. With --benchmark_repetitions the median of the
// repetitions stands for each benchmark.
//
// "manual_time" is dropped too.
//
// A benchmark that sets the counter "bytes" (and, for a ratio,
// "baseline_bytes") is a memory figure: it is shown in bytes, not time.
//
// Google Benchmark's own table goes to stderr; the ratio table to stdout.
#ifndef BENCH_RATIO_REPORT_H
#define BENCH_RATIO_REPORT_H

#include <initializer_list>

namespace bench {

// Printed beside a measurement's ratio, e.g. {"lock", "<= 0.20x"}.
struct Target {
  const char* measurement;
  const char* text;
};

// A counter shown in a second table, one column each, as the median of the
// repetitions (e.g. {"frames_per_s", "frames/s"}); rows without any of them
// are left out of it. With `ratio`, a column beside it gives a row's median
// over its baseline's.
struct Column {
  const char* counter;
  const char* heading;
  bool ratio = false;
};

inline constexpr char kBytesCounter[] = "bytes";
inline constexpr char kBaselineBytesCounter[] = "baseline_bytes";

int run_with_ratio_table(int argc, char** argv, std::initializer_list<Target> targets = {},
                         std::initializer_list<Column> columns = {});

}  // namespace bench

#endif
