#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the end-to-end demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec bash scripts/demo-run.sh build/release
