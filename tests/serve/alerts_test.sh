#!/usr/bin/env bash
# The alert rules of `vexa serve`: Prometheus's checker accepts the file, and its rule tests
# (alerts_test.yml) see each alert fire, or stay quiet, on series like the server's.
set -euo pipefail
rules=$1 tests=$2
command -v promtool >/dev/null || { echo "FAIL: promtool is not installed (Debian package prometheus)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
promtool check rules "$rules"
cp "$rules" "$tests" "$work/"
cd "$work" && promtool test rules "$(basename "$tests")"
