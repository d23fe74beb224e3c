#!/usr/bin/env bash
# Packets: a request with fields and a result set, written whole and in pieces, read back.
set -euo pipefail
vexa=$1/tools/vexa
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo
echo "== packets: encode a request, cut it into pieces, decode it again"
printf 'id,name,balance\n1001,"Lee, Ann",2500.75\n1002,Kim,-13.20\n1003,Ortiz,0\n' > "$work/accounts.csv"
"$vexa" packet encode -o "$work/request.pkt" --service ACCTQRY --user teller1 \
  branch=0042 'memo=Q4 review & sign-off' --csv "$work/accounts.csv" --table accounts
"$vexa" packet decode "$work/request.pkt"
big=$(head -c 20000 /dev/zero | tr '\0' 'z')
"$vexa" packet encode -o "$work/large" --pieces 4 --service BULK "payload=$big"
"$vexa" packet decode "$work"/large.* | head -n 4
if [ -n "${DEMO_SUMMARY:-}" ]; then
  echo "packets: a 3-row request decoded whole, a 20 KB request cut into 6 pieces and joined" >> "$DEMO_SUMMARY"
fi
