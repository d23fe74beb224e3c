#!/usr/bin/env bash
# Business programs: the sample program run through the reference host, twice (its run counter
# lives in the shared work area), then once with an account its callee refuses.
set -euo pipefail
vexa=$1/tools/vexa
lib=$1/examples/libvexa_sample.so
cwa=vexa-demo-$$
trap '"$vexa" host remove-cwa --cwa "$cwa" >/dev/null 2>&1 || true' EXIT
echo
echo "== business programs: ACCTQRY through the reference host"
timeout 60 "$vexa" host run "$lib:ACCTQRY" 'acct=1001&amt=5' --cwa "$cwa" --no-log
timeout 60 "$vexa" host run "$lib:ACCTQRY" 'acct=1002&amt=7' --cwa "$cwa" --no-log | grep -E '^  (owner|runs) ='
status=0
timeout 60 "$vexa" host run "$lib:ACCTQRY" 'acct=0' --cwa "$cwa" --no-log --raw || status=$?
echo "(exit status $status: the callee refused the account and the program aborted)"
if [ -n "${DEMO_SUMMARY:-}" ]; then
  echo "host: the sample program run 3 times through the reference host (one refused account)" >> "$DEMO_SUMMARY"
fi
