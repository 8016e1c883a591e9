// Runs the registered benchmarks and prints, after Google Benchmark's own
// table, one line per pair: the benchmark named ".../module" (or any other
// last part) beside the one named ".../baseline" with the same other parts,
// and their ratio. Absolute times drift on shared machines; ratios measured
// in the same run do not.
#ifndef BENCH_RATIO_REPORT_H
#define BENCH_RATIO_REPORT_H

namespace bench {

int run_with_ratio_table(int argc, char** argv);

}  // namespace bench

#endif
