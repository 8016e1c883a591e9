#include "ratio_report.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {
namespace {

struct Measured {
  double nanoseconds = 0;
};

// "group/variant/threads:8" -> key "group/threads:8", variant "variant".
void split_name(const std::string& name, std::string& key, std::string& variant) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  variant = parts.size() > 1 ? parts[1] : "";
  key = parts[0];
  for (size_t i = 2; i < parts.size(); ++i) key += "/" + parts[i];
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string key, variant;
      split_name(run.benchmark_name(), key, variant);
      if (order_.count(key) == 0) order_[key] = order_.size();
      results_[key][variant].nanoseconds = run.GetAdjustedRealTime() *
                                           benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                           benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::vector<std::pair<size_t, std::string>> keys;
    for (const auto& [key, index] : order_) keys.emplace_back(index, key);
    std::sort(keys.begin(), keys.end());
    std::printf("\n%-52s %-10s %14s %14s %8s\n", "measurement", "variant", "time", "baseline",
                "ratio");
    for (const auto& [index, key] : keys) {
      const auto& variants = results_[key];
      auto baseline = variants.find("baseline");
      for (const auto& [variant, measured] : variants) {
        if (variant == "baseline") continue;
        if (baseline == variants.end()) {
          std::printf("%-52s %-10s %11.1f ns %14s %8s\n", key.c_str(), variant.c_str(),
                      measured.nanoseconds, "-", "-");
        } else {
          std::printf("%-52s %-10s %11.1f ns %11.1f ns %7.2fx\n", key.c_str(), variant.c_str(),
                      measured.nanoseconds, baseline->second.nanoseconds,
                      measured.nanoseconds / baseline->second.nanoseconds);
        }
      }
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, size_t> order_;
  std::map<std::string, std::map<std::string, Measured>> results_;
};

}  // namespace

int run_with_ratio_table(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
