#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the end-to-end demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what the demonstration needs: the libraries, stand-ins, tools and examples (no tests,
# benchmarks or fuzzers, which the test command builds), in a build folder of its own.
VEXA_SETUP=demo bash scripts/setup.sh build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_TESTS=OFF -DVEXA_BENCH=OFF
exec bash scripts/demo-run.sh build/demo
