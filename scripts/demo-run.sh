#!/usr/bin/env bash
# Runs the demonstration against an existing build folder (also used by the integration test).
set -euo pipefail
build=${1:-build/release}
cd "$(dirname "$0")/.."
start=$(date +%s)
echo "VEXA platform demo (build: $build)"
for part in scripts/demo.d/*.sh; do
  [ -e "$part" ] || continue
  bash "$part" "$build"
done
echo
echo "demo finished in $(( $(date +%s) - start )) s"
