#!/usr/bin/env bash
# Runs every benchmark; each prints its figures and its ratio to a reference
# measured in the same run.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
status=0
for b in bench/*/run.sh; do
  [ -f "$b" ] || continue
  echo "== $(basename "$(dirname "$b")")"
  BUILD="$BUILD" bash "$b" || { echo "benchmark $b failed"; status=1; }
done
exit $status
