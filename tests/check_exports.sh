#!/usr/bin/env bash
# Compares the dynamic symbols a library defines with its expected list (one demangled name a line).
# Prints the difference and fails when a symbol is missing or extra.
set -euo pipefail
lib=$1 list=$2
actual=$(nm -D --defined-only -C "$lib" | sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //' |
  grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | LC_ALL=C sort -u)
expected=$(grep -v -E '^\s*(#|$)' "$list" | LC_ALL=C sort -u)
if ! diff <(echo "$expected") <(echo "$actual") >/tmp/exports.$$; then
  echo "export list mismatch for $lib ('<' expected only, '>' built only):"
  cat /tmp/exports.$$; rm -f /tmp/exports.$$
  exit 1
fi
rm -f /tmp/exports.$$
echo "exports match: $(echo "$actual" | wc -l) symbols"
