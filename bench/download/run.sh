#!/usr/bin/env bash
# One chapter from a loopback image server with a per-request latency: the
# download pipeline against curl --parallel --parallel-max 3 on the same URLs.
set -euo pipefail
exec "$BUILD/bench/download/bench_download" "$@"
