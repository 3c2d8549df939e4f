#!/usr/bin/env bash
# The library screen with 10,000 series against the same screen with 100, in
# headless Chromium on a phone viewport against the real binary.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
exec node bench/library/bench.mjs "$PWD/$BUILD/korvel"
