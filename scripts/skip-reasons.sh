#!/usr/bin/env bash
# Prints why each skipped test was skipped, from a ctest run's log
# (Testing/Temporary/LastTest.log), one line each:
#   skipped: default/WebView.ABrowserShowsThePresentedFrame: chromium ... is missing
# ctest itself shows the reason only with -V.
set -euo pipefail
awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $3; reason = ""; in_skip = 0; next }
  /: Skipped$/ { in_skip = 1; reason = ""; next }
  /^\[  SKIPPED \] / {
    if (in_skip) print "skipped: " name ": " (reason == "" ? "(no reason given)" : reason)
    in_skip = 0
    next
  }
  in_skip { reason = reason (reason == "" ? "" : " ") $0 }
' "$1"
