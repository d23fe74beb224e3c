#!/usr/bin/env bash
# 'vexa host run' on the sample program: fields and tables printed, abort reported by status.
set -euo pipefail
vexa=$1 lib=$2
cwa=lbmapi-cmd-test-$$
trap '"$vexa" host remove-cwa --cwa "$cwa" >/dev/null 2>&1 || true' EXIT
out=$("$vexa" host run "$lib:ACCTQRY" 'acct=1001&amt=5' --cwa "$cwa" --no-log)
grep -qx '  owner = holder of 1001' <<<"$out"
grep -qx '  runs = 1' <<<"$out"
grep -qx 'table 2 "history": 2 columns, 3 rows' <<<"$out"
grep -qx '  3   | 15' <<<"$out"
status=0
"$vexa" host run "$lib:ACCTQRY" 'acct=0' --cwa "$cwa" --no-log --raw >/dev/null || status=$?
[ "$status" = 3 ]  # an error answer (the callee said no such account)
status=0
"$vexa" host run "$lib:MISSING" --cwa "$cwa" 2>/dev/null || status=$?
[ "$status" = 2 ]
echo "host command ok"
