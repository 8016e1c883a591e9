#!/usr/bin/env bash
# Builds the project, runs every benchmark program and the demo, and prints
# one table per program: each measurement beside its baseline from the same
# run, their ratio and the target. Google Benchmark's own output goes to
# build/default/bench-raw.txt. Arguments go to every benchmark program
# (default: repetitions in random order, so that a drift of the machine falls
# on measurement and baseline alike, medians shown; fifteen of each benchmark
# of frame_path_bench, whose rows lie nearest their targets, nine of the
# others, so that the whole run stays near three minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh default >&2
raw=build/default/bench-raw.txt
: > "$raw"
repetitions() {
  echo "--benchmark_repetitions=$1 --benchmark_min_time=0.1 --benchmark_enable_random_interleaving=true"
}
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs, $(uname -r)"
echo "Ratios are measured / baseline, medians of the repetitions; see bench/README.md."
for program in module_bench frame_path_bench load_bench hostile_bench demo_frame_bench outputs_bench comeback_bench composition_bench composer_bench; do
  echo
  echo "== $program"
  if [ $# -gt 0 ]; then
    flags=("$@")
  elif [ $program = frame_path_bench ]; then
    read -ra flags <<< "$(repetitions 15)"
  else
    read -ra flags <<< "$(repetitions 9)"
  fi
  if [ $# -eq 0 ] && [ $program = load_bench ]; then
    # The many-guests rows fork their guests from a process of their own:
    # after the thread rows in the same process the baseline server lost up
    # to half its frames per second (zel-host about a tenth).
    build/default/bin/$program --benchmark_color=false "${flags[@]}" '--benchmark_filter=-N guests' 2>>"$raw"
    build/default/bin/$program --benchmark_color=false "${flags[@]}" '--benchmark_filter=N guests' 2>>"$raw"
  else
    build/default/bin/$program --benchmark_color=false "${flags[@]}" 2>>"$raw"
  fi
done
output=$(mktemp -d)
trap 'rm -rf "$output"' EXIT
for composition in host guest; do
  echo
  echo "== zel-demo --no-window --unpaced --composition $composition --clients 3 --size 1280x720 --seconds 5"
  build/default/bin/zel-demo --no-window --unpaced --composition $composition --clients 3 --size 1280x720 \
    --seconds 5 --output "$output/last.png" 2>&1 | grep -E '^zel-demo: done' || echo "zel-demo did not finish"
done
