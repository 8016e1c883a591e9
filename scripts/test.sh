#!/usr/bin/env bash
# Builds and runs the whole test suite: the optimised build, the sanitizer
# build and the fuzzers' short runs. The last line is ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=${ZEL_TEST_PRESETS:-default asan fuzz}
for preset in $presets; do
  scripts/build.sh "$preset"
done
status=0
for preset in $presets; do
  ctest --preset "$preset" -j "$(nproc)" || status=$?
done
exit $status
