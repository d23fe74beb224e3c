#!/usr/bin/env bash
# Runs every test: a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer build,
# a ThreadSanitizer build of the threaded quote client's tests, and each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/setup.sh

step() { echo; echo "==== $*"; }

step "normal build"
bash scripts/setup.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build/release && ctest --output-on-failure -j "$jobs")

step "address + undefined behaviour sanitizer build"
bash scripts/setup.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=address -DVEXA_BENCH=OFF
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs")

if grep -rqs 'tsan' --include=CMakeLists.txt tests; then
  step "thread sanitizer build (threaded tests)"
  bash scripts/setup.sh build/tsan -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=thread -DVEXA_BENCH=OFF
  (cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" -L tsan)
fi

step "fuzz targets (libFuzzer, brief runs on the seed corpora)"
BUILD_TARGET=fuzzers bash scripts/setup.sh build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVEXA_FUZZ=ON -DVEXA_TESTS=OFF -DVEXA_BENCH=OFF
(cd build/fuzz && ctest --output-on-failure -L fuzz)

cd "$root"
echo
echo "all test builds passed"
