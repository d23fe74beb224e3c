#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need (as root), then
# configures and builds the given build folder. Usage: scripts/setup.sh [build-dir] [cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build pkg-config binutils clang libclang-rt-14-dev clang-format clang-tidy
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  zlib1g-dev lzma-dev libssl-dev
  sqlite3 libsqlite3-dev postgresql libpq-dev
  dante-server microsocks tinyproxy)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ $# -ge 1 ]; then
  dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  # BUILD_TARGET narrows the build (the fuzz build needs only the fuzz programs).
  cmake --build "$dir" -j "$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
fi
