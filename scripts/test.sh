#!/usr/bin/env bash
# Builds and runs the whole test suite: the optimised build, the sanitizer
# builds, the fuzzers' short runs and the guest on the platform's own
# libraries, as one ctest run (each test named after its preset:
# "tsan/Comeback..."), then says why each skipped test was skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=${ZEL_TEST_PRESETS:-default asan tsan fuzz platform}
for preset in $presets; do
  scripts/build.sh "$preset"
done
all=build/all-tests
mkdir -p "$all"
: > "$all/CTestTestfile.cmake"
for preset in $presets; do
  echo "subdirs(\"$PWD/build/$preset\")" >> "$all/CTestTestfile.cmake"
done
# A race the thread sanitizer finds ends the process, so that its test fails.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 suppressions=$PWD/tests/tsan.supp}
status=0
ctest --test-dir "$all" --output-on-failure -j "$(nproc)" || status=$?
# Why each skipped test was skipped, which ctest shows only with -V.
scripts/skip-reasons.sh "$all/Testing/Temporary/LastTest.log" || true
exit "$status"
