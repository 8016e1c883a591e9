#!/usr/bin/env bash
# Builds the project and runs every benchmark program; each prints Google
# Benchmark's table and then its measurements beside their baselines.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh default >&2
for program in build/default/bin/*_bench; do
  echo "== ${program##*/}"
  "$program" --benchmark_color=false "$@"
done
