#!/usr/bin/env bash
# The installed tree, as a user gets it: installed into a temporary prefix, its programs and
# outside programs (built with pkg-config and with find_package(VEXA)) must run with no
# LD_LIBRARY_PATH; then, as root, the Debian package is built, installed with dpkg -i, used from
# an outside program with no environment at all, and removed again.
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
unset LD_LIBRARY_PATH
work=$(mktemp -d)
deb_installed=""
cleanup() {
  if [ -n "$deb_installed" ]; then dpkg -P vexa >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install test: $*" >&2; exit 1; }

consumers=(packetop.c lbmapi.cpp omraxa.cpp zqcrypt.c luvocli.c vexacall.c)

# Builds and runs every consumer with pkg-config; $1 adds linker options (a run path for a prefix
# the loader does not search).
pkg_config_consumers() {
  local ldextra=$1 out=$2
  for c in "${consumers[@]}"; do
    local lib=${c%.*} cc=cc
    [[ $c == *.cpp ]] && cc=c++
    # shellcheck disable=SC2046
    $cc -Wall -Werror -o "$out/$lib-pc" "$src/consumers/$c" $(pkg-config --cflags --libs "$lib") $ldextra
    "$out/$lib-pc" >/dev/null || fail "$lib consumer (pkg-config) failed"
  done
}

cmake_consumers() {
  local prefix=$1 out=$2
  cmake -S "$src/cmake_consumer" -B "$out" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$out" >/dev/null
  for c in "${consumers[@]}"; do
    "$out/${c%.*}_consumer" >/dev/null || fail "${c%.*} consumer (find_package) failed"
  done
}

# 1. A prefix of the user's choice.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for h in "$prefix"/include/*; do
  [ "$(basename "$h")" = vexa ] || fail "header outside include/vexa: $h"
done
[ -f "$prefix/include/vexa/Misc.h" ] || fail "Misc.h not installed under include/vexa"
"$prefix/bin/vexa" --help >/dev/null || fail "installed vexa does not start"
"$prefix/bin/vexa-quotesim" --help >/dev/null 2>&1 || fail "installed vexa-quotesim does not start"
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name packetop.pc)")
export PKG_CONFIG_PATH
libdir=$(pkg-config --variable=libdir packetop)
mkdir -p "$work/pc" "$work/cm"
pkg_config_consumers "-Wl,-rpath,$libdir" "$work/pc"
cmake_consumers "$prefix" "$work/cm"
unset PKG_CONFIG_PATH
echo "install test: prefix install runs (vexa, vexa-quotesim, ${#consumers[@]} outside programs twice)"

# 2. The Debian package, installed system-wide (needs root and dpkg; skipped otherwise, or when a
#    package of that name is already installed, which this test must not replace).
if [ "$(id -u)" != 0 ] || ! command -v dpkg >/dev/null; then
  echo "install test: not root, Debian package left out"
  exit 0
fi
if dpkg-query -W -f='${Status}' vexa 2>/dev/null | grep -q 'install ok installed'; then
  echo "install test: a vexa package is already installed, Debian package left out"
  exit 0
fi
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
deb=$(find "$work/deb" -maxdepth 1 -name 'vexa_*.deb' | head -n 1)
[ -n "$deb" ] || fail "cpack made no package"
dpkg -i "$deb" >/dev/null
deb_installed=1
env -i PATH=/usr/bin:/bin vexa --help >/dev/null || fail "vexa from the package does not start"
mkdir -p "$work/sys-pc" "$work/sys-cm"
env -i PATH=/usr/bin:/bin bash -c "$(declare -f pkg_config_consumers fail); consumers=(${consumers[*]}); src=$src; pkg_config_consumers '' $work/sys-pc"
env -i PATH=/usr/bin:/bin bash -c "$(declare -f cmake_consumers fail); consumers=(${consumers[*]}); src=$src; cmake_consumers /usr $work/sys-cm"
dpkg -P vexa >/dev/null
deb_installed=""
[ ! -e /usr/bin/vexa ] || fail "removing the package left /usr/bin/vexa"
echo "install test: Debian package $(basename "$deb") installed, used with no environment, removed"
