#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the installed examples there with their
# Makefile (pkg-config only, warnings as errors), and runs them with the installed tools.
#
#   installed_examples_test.sh BUILD-DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
unset LD_LIBRARY_PATH
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

makefile=$(find "$prefix" -path '*/vexa/examples/Makefile' | head -n 1)
[ -n "$makefile" ] || fail "no examples/Makefile installed"
pcdir=$(dirname "$(find "$prefix" -name packetop.pc | head -n 1)")
libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir packetop)
for so in libvexa_sample.so libvexa_words.so; do
  [ -f "$libdir/vexa/$so" ] || fail "business program $so not installed in $libdir/vexa"
  readelf -d "$libdir/vexa/$so" | grep -qF "[\$ORIGIN/..]" || fail "$so does not find the libraries one level up"
done

mkdir "$prefix/work"
make -s -C "$prefix/work" -f "$makefile" PKG_CONFIG_PATH="$pcdir" CFLAGS="-O2 -Werror" CXXFLAGS="-O2 -Werror"
# The programs find the libraries they link through their run path.
for program in packet_roundtrip password_roundtrip quote_watch; do
  readelf -d "$prefix/work/$program" | grep -qF "[$libdir]" || fail "$program has no run path to $libdir"
done
# No library path: the programs, the installed libraries and tools find what they need through
# their run paths.
bash "$here/examples_test.sh" all "$prefix/work" "$prefix/bin/vexa" "$prefix/bin/vexa-quotesim"
# The business programs installed with the tree.
bash "$here/examples_test.sh" programs "$libdir/vexa" "$prefix/bin/vexa" "$prefix/bin/vexa-quotesim"
echo "installed examples: built with their Makefile and run"
