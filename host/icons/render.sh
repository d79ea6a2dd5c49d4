#!/usr/bin/env bash
# Renders the application icons from drevanto.svg (run by hand after editing the drawing).
set -euo pipefail
cd "$(dirname "$0")"
render() { convert -background none drevanto.svg -resize "$1x$1" -depth 8 "PNG32:$2"; }
render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
convert 32x32.png 128x128.png 128x128@2x.png icon.ico
