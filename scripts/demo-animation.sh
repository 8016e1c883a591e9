#!/usr/bin/env bash
# Records a run of the demo and turns it into the animation the README shows
# (tools/zel-demo/demo.gif): 640 pixels wide, 12 frames per second.
# Arguments go to zel-demo (for example --clients 5).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh default >&2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/default/bin/zel-demo --no-window --seconds 4 --record "$work/demo.mp4" \
  --output "$work/last.png" "$@"
ffmpeg -v error -i "$work/demo.mp4" -ss 0.5 \
  -vf "fps=12,scale=640:-1:flags=lanczos,split[a][b];[a]palettegen=max_colors=96[p];[b][p]paletteuse=dither=none" \
  -loop 0 -y tools/zel-demo/demo.gif
echo "demo-animation: tools/zel-demo/demo.gif ($(stat -c %s tools/zel-demo/demo.gif) bytes)" >&2
