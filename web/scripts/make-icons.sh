#!/bin/sh
# Renders the maskable app icon from its SVG source (run by hand after editing
# icons/maskable.svg; the PNG is committed in public/).
set -eu
cd "$(dirname "$0")/.."
vips thumbnail icons/maskable.svg public/icon-maskable-512.png 512 --height 512
