#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need (as root), then
# configures and builds the given build folder. Usage: scripts/setup.sh [build-dir] [cmake args...]
# VEXA_SETUP=demo installs only what the libraries, tools and the demonstration need.
set -euo pipefail
cd "$(dirname "$0")/.."

# What building the libraries, tools and stand-ins needs, and the proxy the demonstration uses.
packages=(build-essential cmake ninja-build pkg-config binutils zlib1g-dev lzma-dev nlohmann-json3-dev
  sqlite3 libsqlite3-dev libpq-dev libsystemd-dev microsocks python3-dev pybind11-dev python3-numpy python3-cffi)
# What the tests add: test and benchmark frameworks, clang (sanitizers, fuzzing, lint), OpenSSL as
# a reference (and its command line, which makes the TLS tests' certificates), a PostgreSQL server
# for the queue's second backend, more proxies, and tshark (with dumpcap) for the quote
# dissector's test on a real capture; systemd for systemd-analyze, which verifies the unit of
# `vexa serve`; prometheus for promtool, which checks its metrics page and alert rules.
# VEXA_SETUP=demo leaves these out.
if [ "${VEXA_SETUP:-all}" != demo ]; then
  packages+=(clang libclang-rt-14-dev clang-format clang-tidy
    libgtest-dev libgmock-dev googletest libbenchmark-dev libssl-dev systemd
    postgresql openssl dante-server tinyproxy tshark groff-base man-db prometheus python3-pytest python3-pandas python3-matplotlib)
fi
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
