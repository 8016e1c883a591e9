#!/usr/bin/env bash
# Builds the project and runs the demo; arguments go to zel-demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh default >&2
exec build/default/bin/zel-demo "$@"
