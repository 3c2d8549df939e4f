#!/usr/bin/env bash
# Full library scan against a plain walk-and-read of the same tree.
set -euo pipefail
exec "$BUILD/bench/scan/bench_scan" "$@"
