#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds small outside programs against it with
# pkg-config only, then runs them: proves the installed headers, libraries and .pc files work.
set -euo pipefail
build=$1 src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
pcdir=$(dirname "$(find "$prefix" -name '*.pc' | head -n 1)")
export PKG_CONFIG_PATH=$pcdir
count=0
for consumer in "$src"/consumers/*; do
  lib=$(basename "$consumer"); lib=${lib%.*}
  [ -f "$pcdir/$lib.pc" ] || continue
  case $consumer in
    *.c) cc=cc ;;
    *) cc=c++ ;;
  esac
  extra=""
  [ "$lib" = omraxa ] && extra="-lomramq"  # the queue stand-in the connector sits on
  # shellcheck disable=SC2086
  # The installed libraries' own dependencies are found beside them, at link and at run time.
  libdir=$(pkg-config --variable=libdir "$lib")
  LD_LIBRARY_PATH=$libdir $cc -o "$prefix/$lib-consumer" "$consumer" $(pkg-config --cflags --libs "$lib") $extra
  LD_LIBRARY_PATH=$libdir "$prefix/$lib-consumer"
  count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "no installed library had a consumer program"; exit 1; }
echo "install test: $count outside program(s) built with pkg-config and run"
