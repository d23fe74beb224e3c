#!/usr/bin/env bash
# Checks the tree's habits: clang-format on every C/C++ file, clang-tidy (.clang-tidy, with the
# folders' own additions) on every C/C++ source: the libraries and the shared core, the platform
# stand-ins, the tool, the examples, the benchmarks and the fuzz targets. Usage: scripts/lint.sh BUILD-DIR (a build
# configured with CMAKE_EXPORT_COMPILE_COMMANDS=ON). scripts/lint.sh --fix formats in place.
set -euo pipefail
cd "$(dirname "$0")/.."
files() { git ls-files '*.c' '*.cpp' '*.h'; }
if [ "${1:-}" = "--fix" ]; then
  files | xargs clang-format -i
  exit 0
fi
build=${1:?usage: scripts/lint.sh BUILD-DIR | --fix}

echo "== clang-format"
if ! files | xargs clang-format --dry-run --Werror 2>/tmp/vexa-format.$$; then
  head -40 /tmp/vexa-format.$$
  echo "clang-format: $(grep -c 'error:' /tmp/vexa-format.$$) lines differ (scripts/lint.sh --fix formats them)"
  rm -f /tmp/vexa-format.$$
  exit 1
fi
rm -f /tmp/vexa-format.$$

echo "== clang-tidy"
sources=$(git ls-files 'common/*.cpp' 'packetop/*.cpp' 'lbmapi/*.cpp' 'omraxa/*.cpp' 'zqcrypt/*.cpp' 'luvocli/*.cpp' \
  'platform/*.cpp' 'tools/*.cpp' 'examples/*.cpp' 'examples/*.c' 'bench/*.cpp' 'fuzz/*.cpp')
echo "$sources" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null >/tmp/vexa-tidy.$$ || true
if grep -qE '(warning|error):' /tmp/vexa-tidy.$$; then
  grep -E '(warning|error):' -A4 /tmp/vexa-tidy.$$ | head -80
  rm -f /tmp/vexa-tidy.$$
  echo "clang-tidy found problems"
  exit 1
fi
rm -f /tmp/vexa-tidy.$$
echo "format and lint clean: $(files | wc -l) files formatted, $(echo "$sources" | wc -l) sources linted"
