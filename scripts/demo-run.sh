#!/usr/bin/env bash
# Runs the demonstration against an existing build folder (also used by the integration test).
# Each step in scripts/demo.d may add a line to the closing summary through $DEMO_SUMMARY.
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
cd "$(dirname "$0")/.."
start=$(date +%s)
DEMO_SUMMARY=$(mktemp)
export DEMO_SUMMARY
trap 'rm -f "$DEMO_SUMMARY"' EXIT
echo "VEXA platform demo (build: $build)"
steps=0
for part in scripts/demo.d/*.sh; do
  [ -e "$part" ] || continue
  bash "$part" "$build"
  steps=$((steps + 1))
done
echo
echo "== summary"
echo "steps run: $steps ($(cd scripts/demo.d && ls -- *.sh | sed 's/\.sh$//' | tr '\n' ' '))"
sed 's/^/  /' "$DEMO_SUMMARY"
echo "demo finished in $(( $(date +%s) - start )) s"
