#!/usr/bin/env bash
# Fails when the shared library calls one of its own exported functions through a jump slot,
# where a definition of the same name in the program would be called instead.
set -euo pipefail
lib=$1
own=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
slots=$(readelf -rW "$lib" | awk '/JUMP_SLO/ {print $5}' | sed 's/@.*//' | sort -u)
through=$(comm -12 <(echo "$own") <(echo "$slots"))
if [ -n "$through" ]; then
  echo "$(basename "$lib") calls its own exports through the PLT:" >&2
  echo "$through" >&2
  exit 1
fi
echo "$(basename "$lib"): $(echo "$own" | wc -l) exports, none called through the PLT"
