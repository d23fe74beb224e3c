#!/usr/bin/env bash
# Runs every test: a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer build, a
# ThreadSanitizer build of every test that starts threads or processes sharing memory, and each
# fuzz target briefly; checks formatting and lint, and lock use in a clang build of everything.
# Compiler warnings are errors in every build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/setup.sh

step() { echo; echo "==== $*"; }

step "normal build"
bash scripts/setup.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
(cd build/release && ctest --output-on-failure -j "$jobs")

step "format (clang-format) and lint (clang-tidy)"
bash scripts/lint.sh build/release

step "clang build of everything shipped or run (libraries, stand-ins, tool, examples): lock use checked (-Wthread-safety)"
bash scripts/setup.sh build/clang -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVEXA_THREAD_SAFETY=ON -DVEXA_WERROR=ON -DVEXA_TESTS=OFF -DVEXA_BENCH=OFF

step "address + undefined behaviour sanitizer build"
bash scripts/setup.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=address -DVEXA_BENCH=OFF -DVEXA_WERROR=ON
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs")

if grep -rqs 'tsan' --include=CMakeLists.txt tests; then
  step "thread sanitizer build (threaded tests)"
  BUILD_TARGET=tsan_tests bash scripts/setup.sh build/tsan -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=thread -DVEXA_BENCH=OFF \
    -DVEXA_WERROR=ON
  (cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" -L tsan)
fi

step "fuzz targets (libFuzzer, brief runs on the seed corpora)"
BUILD_TARGET=fuzzers bash scripts/setup.sh build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVEXA_FUZZ=ON -DVEXA_TESTS=OFF -DVEXA_BENCH=OFF -DVEXA_WERROR=ON
(cd build/fuzz && ctest --output-on-failure -L fuzz)

cd "$root"
echo
echo "all test builds passed"
