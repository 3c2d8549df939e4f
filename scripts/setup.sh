#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need.
# Safe to run twice; works as root on a fresh Debian 12 machine.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache clang-14 libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libsqlite3-dev sqlite3 libvips-dev libvips-tools
  libutf8proc-dev libqrcodegencpp-dev libssl-dev libzip-dev zlib1g-dev libbrotli-dev libre2-dev
  libexpected-dev libfmt-dev libstb-dev libgtest-dev libgmock-dev
  chromium zbar-tools wrk nginx-light curl ca-certificates lld
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth libx11-dev libxtst-dev
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -y
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Node.js: the machine image ships one (with its own npm); take Debian's only when none is there.
if ! command -v node >/dev/null 2>&1; then
  ${SUDO:-} apt-get install -y --no-install-recommends nodejs npm
fi

# Web reader dependencies (pinned by package-lock.json).
if [ -f web/package.json ]; then
  if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
    (cd web && npm ci --no-audit --no-fund)
  fi
fi
