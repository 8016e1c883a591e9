#!/usr/bin/env bash
# Runs one fuzzer for a while: scripts/fuzz.sh <fuzzer> [seconds]. It starts
# from the checked-in corpus and keeps what it finds in the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?which fuzzer}
seconds=${2:-600}
scripts/build.sh fuzz >&2
corpus=fuzz/corpus/${name%_fuzzer}
work=build/fuzz/fuzz/${name}-corpus
mkdir -p "$work"
exec "build/fuzz/bin/$name" -max_total_time="$seconds" -rss_limit_mb=2560 -print_final_stats=1 "$work" "$corpus"
