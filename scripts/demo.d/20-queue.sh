#!/usr/bin/env bash
# Requests through the message queue: a client writes request packets, sends them through the
# embedded queue to the reference host, which runs the sample business program (password check,
# a call of a second program, a counter in the common work area, two result sets) and answers
# through the queue. A large request and its answer travel in pieces.
set -euo pipefail
build=$1
vexa=$build/tools/vexa
lib=$build/examples/libvexa_sample.so
work=$(mktemp -d)
cwa=vexa-queue-demo-$$
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  "$vexa" host remove-cwa --cwa "$cwa" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo
echo "== requests through the message queue to the sample business program"
printf '[QMgr]\nQMgrName=DEMOQM\nDataFile=demo.db\n' > "$work/omramq.ini"
export OMRAMQ_CONFIG=$work/omramq.ini
# The site secret, the queue password and the teller's password are made up for this run.
VEXACRYPT_SECRET=$(head -c 18 /dev/urandom | base64)
export VEXACRYPT_SECRET
VEXA_QUEUE_ENCIPHERED=$(printf 'queue-%s\n' "$RANDOM$RANDOM" | "$vexa" qpass teller)
export VEXA_QUEUE_ENCIPHERED
echo "queue password enciphered for user teller: $VEXA_QUEUE_ENCIPHERED"
SAMPLE_TELLER_KEY=$(head -c 12 /dev/urandom | base64)
export SAMPLE_TELLER_KEY
teller_password="teller-$RANDOM"
SAMPLE_TELLER_DIGEST=$("$vexa" crypt encode -m 2 "$teller_password")
export SAMPLE_TELLER_DIGEST
pwd_field=$("$vexa" crypt encode -m 6 --key-env SAMPLE_TELLER_KEY "$teller_password")
wrong_field=$("$vexa" crypt encode -m 6 --key-env SAMPLE_TELLER_KEY "not-the-password")

timeout 120 "$vexa" serve DEMOQM VEXA.REQ VEXA.ANS --user teller --program "ACCTQRY=$lib:ACCTQRY" \
  --cwa "$cwa" --count 4 --idle 30 > "$work/serve.log" 2>&1 &
server=$!

call() { timeout 60 "$vexa" call DEMOQM VEXA.REQ VEXA.ANS --user teller --service ACCTQRY "$@"; }
echo "-- a request with fields and a small result set"
printf 'seq,amount,memo\n1,250.00,"rent, March"\n2,-13.20,coffee & cake\n' > "$work/small.csv"
call acct=1001 amt=250 "pwd=$pwd_field" --csv "$work/small.csv" --table transfers
echo "-- the same account again (the run counter lives in the common work area)"
call acct=1001 amt=10 "pwd=$pwd_field" --summary
echo "-- a wrong password"
call acct=1001 amt=10 "pwd=$wrong_field" --summary || echo "(refused, as it should be)"
echo "-- a large request: 2500 rows, cut into pieces both ways"
seq 1 2500 | awk 'BEGIN { print "seq,customer,amount" }
  { printf "%d,customer %d of the demo branch,%d.%02d\n", $1, $1, ($1 * 7919) % 100000, $1 % 100 }' \
  > "$work/large.csv"
call acct=1002 amt=1 "pwd=$pwd_field" --csv "$work/large.csv" --table transfers --summary
wait "$server"
server=
echo "-- the host's log:"
sed 's/^/   /' "$work/serve.log"
if [ -n "${DEMO_SUMMARY:-}" ]; then
  rows=$(( 2 + 2500 ))
  echo "queue: 4 requests served by the sample program through the queue, $rows request rows echoed back" >> "$DEMO_SUMMARY"
fi
