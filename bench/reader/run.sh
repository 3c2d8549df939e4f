#!/usr/bin/env bash
# Reader page-turn latency in headless Chromium against the real binary.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
exec node bench/reader/bench.mjs "$PWD/$BUILD/korvel"
