#!/usr/bin/env bash
# `vexa crypt` end to end: round trips by method, exit codes, and no key in any output.
set -euo pipefail
vexa=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
export TOOL_TEST_KEY="tool-test-secret-key"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

for m in 1 3 4 5 6; do
  text="Abc123xyz"
  enc=$("$vexa" crypt encode -m $m --key-env TOOL_TEST_KEY "$text" 2>>"$out")
  echo "$enc" >>"$out"
  dec=$("$vexa" crypt decode -m $m --key-env TOOL_TEST_KEY "$enc" 2>>"$out")
  [ "$dec" = "$text" ] || fail "method $m: '$dec' != '$text'"
done

b64=$("$vexa" crypt encode -m 4 "transfer")
des=$("$vexa" crypt reencode --from 4 --to 1 --to-key-env TOOL_TEST_KEY "$b64" 2>>"$out")
[ "$des" = "$("$vexa" crypt encode -m 1 --key-env TOOL_TEST_KEY transfer)" ] || fail "reencode 4 -> 1"

pw=$("$vexa" crypt password --pair 1,2 password 2>>"$out")
[[ "$pw" =~ ^[0-9]{24}$ ]] || fail "password form '$pw'"
[ "$pw" = "$("$vexa" crypt password --pair 1,2 passwordXYZ)" ] || fail "only 8 characters count"

expect_rc() {
  local want=$1; shift
  set +e; "$vexa" crypt "$@" >>"$out" 2>&1; local rc=$?; set -e
  [ $rc -eq "$want" ] || fail "'crypt $*' exited $rc, expected $want"
}
expect_rc 2 encode -m 9 x
expect_rc 2 encode x
expect_rc 2 decode -m 2 x
expect_rc 2 decode -m 1 nothex
expect_rc 2 encode -m 1 --key-env NOT_SET_ANYWHERE x
expect_rc 2 password --pair 1 x
expect_rc 1 decode -m 4 abc
expect_rc 0 encode --help

! grep -q "$TOOL_TEST_KEY" "$out" || fail "the key appeared in the output"
echo "vexa crypt: all checks passed"
