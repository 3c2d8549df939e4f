#!/usr/bin/env bash
# Page-aspect measurement of one series of 200 stacked files (800 × 6000)
# against libvips decoding the same files to .v in one process.
set -euo pipefail
exec "$BUILD/bench/aspect/bench_aspect" "$@"
