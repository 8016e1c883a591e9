#!/usr/bin/env bash
# What a run of the suite shows: every test of this build named after it
# ("default/..."), no parameterised name ending in gtest's printout of a
# value, and the reason of each skip, which ctest alone shows only with -V.
# usage: suite_output_test.sh BUILD_DIR TEST_PREFIX SKIP_REASONS_SCRIPT
set -euo pipefail
build=$1 prefix=$2 skip_reasons=$3
failed=0

names=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$names" ] || { echo "no tests listed in $build"; exit 1; }
if unnamed=$(grep -v "^$prefix" <<< "$names"); then
  echo "tests not named after their build ($prefix):"; echo "$unnamed"; failed=1
fi
if printed=$(grep -E 'GetParam|TypeParam|object <' <<< "$names"); then
  echo "tests named by a printed value:"; echo "$printed"; failed=1
fi

# A ctest log of one test that skipped and one that passed.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cat > "$log" <<'LOG'
----------------------------------------------------------
1/2 Testing: default/WebView.ABrowserShowsThePresentedFrame
1/2 Test: default/WebView.ABrowserShowsThePresentedFrame
Output:
----------------------------------------------------------
[ RUN      ] WebView.ABrowserShowsThePresentedFrame
/src/tests/host_transport/host_outputs_test.cpp:431: Skipped
chromium, chromium-driver or python3-selenium
is missing
[  SKIPPED ] WebView.ABrowserShowsThePresentedFrame (0 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] WebView.ABrowserShowsThePresentedFrame
<end of output>
----------------------------------------------------------
2/2 Testing: default/WebView.OnlyThePagesOwnOriginIsLetIn
2/2 Test: default/WebView.OnlyThePagesOwnOriginIsLetIn
Output:
----------------------------------------------------------
[ RUN      ] WebView.OnlyThePagesOwnOriginIsLetIn
[       OK ] WebView.OnlyThePagesOwnOriginIsLetIn (12 ms)
<end of output>
LOG
expected="skipped: default/WebView.ABrowserShowsThePresentedFrame: chromium, chromium-driver or python3-selenium is missing"
said=$("$skip_reasons" "$log")
if [ "$said" != "$expected" ]; then
  printf 'skip reasons said:\n%s\nexpected:\n%s\n' "$said" "$expected"; failed=1
fi
exit "$failed"
