#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the Python package's tests against it, as
# a user has it: no LD_LIBRARY_PATH, the package found through PYTHONPATH only.
# Usage: run_tests.sh BUILD-DIR TESTS-DIR [PYTHON] [pytest arguments...]
set -euo pipefail
build=$(cd "$1" && pwd) tests=$(cd "$2" && pwd) python=${3:-/usr/bin/python3}
shift $(($# < 3 ? $# : 3))
unset LD_LIBRARY_PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
package=$(find "$work/prefix" -type d -path '*/dist-packages/vexa' | head -n 1)
[ -n "$package" ] || { echo "python test: no vexa package in the installed tree" >&2; exit 1; }
# Nothing is written into the source tree (bytecode of the tests).
export PYTHONPATH=${package%/vexa} VEXA_TEST_PREFIX=$work/prefix PATH=$work/prefix/bin:$PATH PYTHONDONTWRITEBYTECODE=1
cd "$work"
exec "$python" -m pytest -q -p no:cacheprovider "$tests" "$@"
