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
holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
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

echo "-- faults: a message that is not a request; workers crashing, then the server killed, mid-request"
head -c 300 /dev/urandom | base64 -w0 > "$work/garbage"
"$vexa" queue put DEMOQM VEXA.REQ "$work/garbage" > /dev/null
# Holding the sample program's run counter keeps its requests under way for as long as we like.
"$vexa" host hold-cwa 0 8 --cwa "$cwa" > "$work/hold.log" &
holder=$!
waitfor() { for _ in $(seq 300); do eval "$1" && return 0; sleep 0.1; done; echo "timed out: $1"; exit 1; }
waitfor 'grep -q holding "$work/hold.log"'
callers=()
for i in 1 2 3 4 5 6; do
  call acct=200$i amt=$i "pwd=$pwd_field" --summary --wait 60000 > "$work/caller$i.log" 2>&1 &
  callers+=($!)
done
"$vexa" serve DEMOQM VEXA.REQ VEXA.ANS --user teller --program "ACCTQRY=$lib:ACCTQRY" --cwa "$cwa" --idle 30 \
  > "$work/killed.log" 2>&1 &
server=$!
waitfor 'grep -q "not a request" "$work/killed.log" && [ "$(ps -o pid= --ppid "$server" | wc -l)" -eq 2 ]'
sleep 1  # both workers now wait for the run counter, each with a request taken
for worker in $(ps -o pid= --ppid "$server"); do kill -SEGV "$worker"; done
waitfor '[ "$(grep -c "backed out for another run" "$work/killed.log")" -eq 2 ]'
kill -KILL "$server"
wait "$server" 2>/dev/null || true
server=
kill "$holder"
wait "$holder" || true
holder=
echo "first server's log (two workers crashed, then the server was killed):"
sed 's/^/   /' "$work/killed.log"
"$vexa" serve DEMOQM VEXA.REQ VEXA.ANS --user teller --program "ACCTQRY=$lib:ACCTQRY" --cwa "$cwa" --idle 2 \
  > "$work/restarted.log" 2>&1 &
server=$!
answered=0
for pid in "${callers[@]}"; do
  if wait "$pid"; then answered=$((answered + 1)); fi
done
wait "$server"
server=
echo "restarted server's log:"
sed 's/^/   /' "$work/restarted.log"
echo "callers answered: $answered of 6"
[ "$answered" -eq 6 ] || { echo "a request was lost"; exit 1; }
echo "-- the dead-letter queue:"
"$vexa" queue dead list DEMOQM VEXA.REQ.DEAD | sed 's/^/   /'
dead=$("$vexa" queue dead list DEMOQM VEXA.REQ.DEAD | grep -c 'not a request' || true)
[ "$dead" -eq 1 ] || { echo "the malformed message is not on the dead-letter queue"; exit 1; }
if [ -n "${DEMO_SUMMARY:-}" ]; then
  rows=$(( 2 + 2500 ))
  echo "queue: 4 requests served by the sample program through the queue, $rows request rows echoed back" >> "$DEMO_SUMMARY"
  echo "queue: a malformed message survived: moved to the dead-letter queue VEXA.REQ.DEAD, serving went on" >> "$DEMO_SUMMARY"
  echo "queue: crashes survived: 2 workers crashed (SIGSEGV) and the server was killed (SIGKILL) with requests under way; restarted, it answered all 6 callers" >> "$DEMO_SUMMARY"
fi
