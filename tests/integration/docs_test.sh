#!/usr/bin/env bash
# The READMEs against the code. Every fenced block that a README marks on the line before it
#   <!-- example: path/of/file -->   must equal that file of the repository, byte for byte;
#   <!-- run -->                     is a shell block run with bash against the installed tree
#                                    (its bin/ first on PATH, its pkg-config files found), in a
#                                    fresh folder, and must exit 0.
# So an example shown in a README is the one the tests build and run, and a command shown as
# runnable works when pasted.
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
unset LD_LIBRARY_PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
export PATH=$prefix/bin:$PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name packetop.pc)")
export PKG_CONFIG_PATH VEXA_PREFIX=$prefix

# Splits a README into its marked blocks: for each, a file <n>.kind ("example PATH" or "run")
# and <n>.body with the block's lines.
split_blocks() {
  awk -v out="$2" '
    /^<!-- example: .* -->$/ { kind = "example " $3; next }
    /^<!-- run -->$/ { kind = "run"; next }
    /^```/ {
      if (inblock) { inblock = 0; close(body); next }
      if (kind != "") { n++; body = out "/" n ".body"; printf "%s\n", kind > (out "/" n ".kind"); close(out "/" n ".kind"); printf "" > body; inblock = 1; kind = ""; next }
    }
    inblock { print > body; next }
    /^[[:space:]]*$/ { next }
    { kind = "" }
  ' "$1"
}

examples=0 runs=0 failures=0
while IFS= read -r readme; do
  blocks=$work/blocks/${readme//\//_}
  mkdir -p "$blocks"
  split_blocks "$src/$readme" "$blocks"
  for kindfile in "$blocks"/*.kind; do
    [ -e "$kindfile" ] || continue
    body=${kindfile%.kind}.body
    read -r kind path <"$kindfile"
    if [ "$kind" = example ]; then
      examples=$((examples + 1))
      if ! diff -u "$src/$path" "$body" >"$work/diff" 2>&1; then
        echo "docs test: $readme shows $path, which differs from the file:" >&2
        head -n 20 "$work/diff" >&2
        failures=$((failures + 1))
      fi
    else
      runs=$((runs + 1))
      dir=$work/run$runs
      mkdir -p "$dir"
      if ! (cd "$dir" && timeout 120 bash -euo pipefail "$body") >"$dir.log" 2>&1; then
        echo "docs test: a runnable block of $readme failed:" >&2
        sed 's/^/    | /' "$body" >&2
        tail -n 20 "$dir.log" | sed 's/^/    > /' >&2
        failures=$((failures + 1))
      fi
    fi
  done
done < <(cd "$src" && git ls-files '*README.md' 2>/dev/null || find . -name README.md -not -path './build/*' | sed 's|^\./||')

echo "docs test: $examples example block(s) compared, $runs runnable block(s) run, $failures failure(s)"
[ "$examples" -gt 0 ] && [ "$runs" -gt 0 ] || { echo "docs test: no marked blocks found" >&2; exit 1; }
[ "$failures" -eq 0 ]
