/*
 * Collects Google Benchmark results and prints each variant beside its baseline.
 * run_with_ratio_table hands a RatioReporter to the library, which calls ReportRuns as results
 * arrive and Finalize at the end. ReportRuns splits each name into measurement and variant and
 * stores the figures under that pair. Ratios wait until Finalize, because a baseline may run after
 * the variant compared with it. A negative figure means that nothing was measured, and it is
 * printed as a dash.
 */
#include "ratio_report.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace bench {
namespace {

// Takes a copy because sorting reorders it. An even count averages the middle two: 1, 3, 4, 10
// gives 3.5. An empty list gives -1, the mark for no figure.
double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// What one benchmark measured: a time per iteration, or a number of bytes.
struct Measured {
  std::vector<double> nanoseconds;  // one per repetition
  double median_aggregate = -1;     // Google Benchmark's, when it made one
  // Zero or more turns the whole row into a memory row. The reference comes from the same
  // benchmark's baseline_bytes, not from a baseline variant.
  double bytes = -1;
  double baseline_bytes = -1;
  std::map<std::string, std::vector<double>> counters;  // of the columns, one per repetition
  std::string error;

  // Spread of the repetitions: standard deviation over mean, in percent.
  double variation() const {
    // The sample deviation divides by n - 1, so it needs two repetitions. For 90, 100 and 110 the
    // mean is 100, the squares sum to 200, and the square root of 200 / 2 is 10, which gives 10
    // percent.
    if (nanoseconds.size() < 2) return -1;
    double sum = 0, squares = 0;
    for (double ns : nanoseconds) sum += ns;
    const double mean = sum / nanoseconds.size();
    for (double ns : nanoseconds) squares += (ns - mean) * (ns - mean);
    return std::sqrt(squares / (nanoseconds.size() - 1)) / mean * 100;
  }

  // The library's median comes first; it is also the only time there is when just the aggregates
  // are reported.
  double time() const { return median_aggregate >= 0 ? median_aggregate : median(nanoseconds); }
};

// Recognizes the parts that describe how a benchmark was run. "threads:8" is not matched, so it
// stays in the key, and an empty part is not taken for a number.
bool is_argument_part(const std::string& part) {
  if (part == "real_time" || part == "process_time" || part == "manual_time") return true;
  for (const char* prefix : {"repeats:", "min_time:", "iterations:"})
    if (part.rfind(prefix, 0) == 0) return true;
  return !part.empty() && std::all_of(part.begin(), part.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

// "group/variant/1920/real_time/threads:8" -> key "group/threads:8",
// variant "variant".
void split_name(const std::string& name, std::string& key, std::string& variant) {
  // A name without a slash yields one part: the key is then the whole name and the variant is
  // empty. There is at least one part, so parts[0] exists.
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  variant = parts.size() > 1 ? parts[1] : "";
  key = parts[0];
  for (size_t i = 2; i < parts.size(); ++i)
    if (!is_argument_part(parts[i])) key += "/" + parts[i];
}

double counter_or(const benchmark::BenchmarkReporter::Run& run, const char* name, double fallback) {
  auto it = run.counters.find(name);
  return it == run.counters.end() ? fallback : static_cast<double>(it->second);
}

std::string format_time(double ns) {
  char text[32];
  if (ns < 0) return "-";
  if (ns < 10'000) std::snprintf(text, sizeof text, "%.1f ns", ns);
  else if (ns < 10'000'000) std::snprintf(text, sizeof text, "%.1f us", ns / 1e3);
  else std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
  return text;
}

// Units change at ten of the next one, so 8294400 bytes print as "8100.0 KiB".
std::string format_bytes(double bytes) {
  char text[32];
  if (bytes < 0) return "-";
  if (bytes < 10 * 1024) std::snprintf(text, sizeof text, "%.0f B", bytes);
  else if (bytes < 10 * 1024 * 1024) std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
  else std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024 * 1024));
  return text;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(std::initializer_list<Target> targets, std::initializer_list<Column> columns)
      : columns_(columns) {
    for (const Target& target : targets) targets_[target.measurement] = target.text;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      std::string key, variant;
      split_name(run.run_name.str(), key, variant);
      // Rows in the order the benchmarks were registered, whatever order
      // they ran in.
      const size_t position = run.family_index * 1000 + run.per_family_instance_index;
      // Variants of one measurement come from different families, and the smallest position among
      // them places the row. Family 2, instance 3 gives 2003; families stay apart while each has
      // fewer than 1000 instances.
      auto known = order_.find(key);
      if (known == order_.end()) order_.emplace(key, position);
      else known->second = std::min(known->second, position);
      Measured& measured = results_[key][variant];
      // A failed run has no usable time, so only its message is kept, and print_rows shows that in
      // place of figures.
      if (run.error_occurred) {
        measured.error = run.error_message;
        continue;
      }
      // The adjusted time is per iteration in the benchmark's own unit. Dividing by units per
      // second gives seconds: 2.5 us becomes 2.5 / 1e6 * 1e9 = 2500 ns.
      const double ns = run.GetAdjustedRealTime() /
                        benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      if (run.run_type == Run::RT_Iteration) {
        measured.nanoseconds.push_back(ns);
        // The current value is the fallback, so a run without the counter does not erase an
        // earlier figure.
        measured.bytes = counter_or(run, kBytesCounter, measured.bytes);
        measured.baseline_bytes = counter_or(run, kBaselineBytesCounter, measured.baseline_bytes);
        for (const Column& column : columns_)
          if (run.counters.count(column.counter) != 0)
            measured.counters[column.counter].push_back(counter_or(run, column.counter, 0));
      } else if (run.aggregate_name == "median") {
        measured.median_aggregate = ns;
        measured.bytes = counter_or(run, kBytesCounter, measured.bytes);
        measured.baseline_bytes = counter_or(run, kBaselineBytesCounter, measured.baseline_bytes);
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    // Position goes first in the pair so that sorting follows it, with the name settling ties.
    std::vector<std::pair<size_t, std::string>> keys;
    for (const auto& [key, index] : order_) keys.emplace_back(index, key);
    std::sort(keys.begin(), keys.end());
    std::printf("%-58s %-9s %12s %12s %8s %6s %6s  %s\n", "measurement", "variant", "measured",
                "baseline", "ratio", "cv", "cv(b)", "target");
    for (const auto& [index, key] : keys) print_rows(key);
    print_columns(keys);
    std::fflush(stdout);
  }

 private:
  void print_rows(const std::string& key) {
    const auto& variants = results_[key];
    auto found = variants.find("baseline");
    const Measured* baseline = found == variants.end() ? nullptr : &found->second;
    auto target = targets_.find(key);
    const char* target_text = target == targets_.end() ? "" : target->second.c_str();
    for (const auto& [variant, measured] : variants) {
      // The baseline already appears as a column of the other variants. When it is the only
      // variant it keeps a row, or the measurement would vanish from the table.
      if (variant == "baseline" && variants.size() > 1) continue;
      if (!measured.error.empty() || (baseline != nullptr && !baseline->error.empty())) {
        // An empty error of its own means that the baseline failed, so baseline is not null here.
        const std::string& why = measured.error.empty() ? baseline->error : measured.error;
        std::printf("%-58s %-9s  error: %s\n", key.c_str(), variant.c_str(), why.c_str());
        continue;
      }
      if (measured.bytes >= 0) {
        const double reference = measured.baseline_bytes;
        std::printf("%-58s %-9s %12s %12s %8s %6s %6s  %s\n", key.c_str(), variant.c_str(),
                    format_bytes(measured.bytes).c_str(), format_bytes(reference).c_str(),
                    reference > 0 ? ratio_text(measured.bytes / reference).c_str() : "-", "", "",
                    target_text);
        continue;
      }
      const double time = measured.time();
      // A baseline shown alone is not compared with itself and gets dashes instead of 1.00x. A
      // positive base also implies a baseline, which the last column relies on when it reads the
      // baseline's variation.
      const double base = baseline != nullptr && baseline != &measured ? baseline->time() : -1;
      std::printf("%-58s %-9s %12s %12s %8s %6s %6s  %s\n", key.c_str(), variant.c_str(),
                  format_time(time).c_str(), format_time(base).c_str(),
                  base > 0 ? ratio_text(time / base).c_str() : "-",
                  percent_text(measured.variation()).c_str(),
                  percent_text(base > 0 ? baseline->variation() : -1).c_str(), target_text);
    }
  }

  void print_columns(const std::vector<std::pair<size_t, std::string>>& keys) {
    if (columns_.empty()) return;
    bool headed = false;
    for (const auto& [index, key] : keys) {
      for (const auto& [variant, measured] : results_[key]) {
        if (measured.counters.empty()) continue;
        // The heading waits for the first row with a counter, so a run without any prints no
        // second table.
        if (!headed) {
          std::printf("\n%-58s %-9s", "measurement", "variant");
          for (const Column& column : columns_) {
            std::printf(" %11s", column.heading);
            if (column.ratio) std::printf(" %11s", "ratio");
          }
          std::printf("\n");
          headed = true;
        }
        // Baselines keep their own rows in this table, with a dash for the ratio.
        auto found_baseline = results_[key].find("baseline");
        const Measured* baseline =
            found_baseline == results_[key].end() || &found_baseline->second == &measured
                ? nullptr
                : &found_baseline->second;
        std::printf("%-58s %-9s", key.c_str(), variant.c_str());
        for (const Column& column : columns_) {
          const double value = counter_median(measured, column.counter);
          char text[32] = "-";
          // Values from 100 up lose their decimals: 59.94 stays "59.94" and 143.6 becomes "144".
          if (value >= 0) std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : "%.2f", value);
          std::printf(" %11s", text);
          if (!column.ratio) continue;
          const double base = baseline != nullptr ? counter_median(*baseline, column.counter) : -1;
          std::printf(" %11s", value >= 0 && base > 0 ? ratio_text(value / base).c_str() : "-");
        }
        std::printf("\n");
      }
    }
  }

  static double counter_median(const Measured& measured, const char* counter) {
    auto found = measured.counters.find(counter);
    return found == measured.counters.end() ? -1 : median(found->second);
  }

  static std::string percent_text(double percent) {
    if (percent < 0) return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.0f%%", percent);
    return text;
  }

  static std::string ratio_text(double ratio) {
    char text[16];
    std::snprintf(text, sizeof text, "%.2fx", ratio);
    return text;
  }

  // The copied columns still point at the caller's strings, which must outlive the reporter;
  // targets_ copies its text.
  std::vector<Column> columns_;
  std::map<std::string, std::string> targets_;
  std::map<std::string, size_t> order_;
  // By measurement, then variant. Map entries keep their address, so comparing addresses tells
  // whether a row is the baseline itself.
  std::map<std::string, std::map<std::string, Measured>> results_;
};

}  // namespace

int run_with_ratio_table(int argc, char** argv, std::initializer_list<Target> targets,
                         std::initializer_list<Column> columns) {
  // Initialize removes the flags it knows from argv; whatever is left counts as a mistake and ends
  // the program before any benchmark runs.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(targets, columns);
  // Both library streams go to stderr, which leaves stdout to the ratio table alone.
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
