#!/usr/bin/env bash
# Runs the examples as a user would and checks what they print and how they exit.
#
#   examples_test.sh CASE EXAMPLES-DIR VEXA VEXA-QUOTESIM
#
# CASE: packet, programs, queue, call, password, quote, or all. EXAMPLES-DIR holds the built examples
# (the build's examples folder, or one built with the installed Makefile).
# Conditions for wait_for are passed in single quotes on purpose: they are evaluated each time.
# shellcheck disable=SC2016
set -euo pipefail
case=$1 dir=$2 vexa=$3 sim=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cwa=vexa-examples-test-$$
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  "$vexa" host remove-cwa --cwa "$cwa" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Runs a command, expecting exit status WANT; its output is in $work/out and $work/err.
expect_status() {
  local want=$1; shift
  local rc=0
  "$@" >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" -eq "$want" ] || { cat "$work/out" "$work/err" >&2; fail "'$*' exited $rc, expected $want"; }
}
# The output of the last command holds the line LINE exactly.
has_line() { grep -qxF -- "$1" "$work/out" || { cat "$work/out" >&2; fail "no line '$1'"; }; }

# Waits up to SECONDS for the condition (a shell command, evaluated each time) to hold.
wait_for() {
  local seconds=$1 cond=$2
  for _ in $(seq $((seconds * 20))); do
    eval "$cond" && return 0
    sleep 0.05
  done
  fail "timed out waiting for: $cond"
}
# Waits up to SECONDS for process PID (a child of this shell) to end; sets $status to its exit status.
wait_exit() {
  local pid=$1 seconds=$2
  wait_for "$seconds" "! kill -0 $pid 2>/dev/null"
  status=0
  wait "$pid" || status=$?
}

packet() {
  expect_status 0 "$dir/packet_roundtrip"
  has_line "service: ACCTQRY"
  has_line "memo = rent, March & April = 100%"
  has_line 'result set 2 "history", 3 columns:'
  has_line "  2 | 2024-03-02 | transfer & fee"
  has_line "round trip ok"
  echo "packet example ok"
}

programs() {
  local host=("$vexa" host run --cwa "$cwa" --no-log)
  # The C program: fields and a result set; a request without its field gets the error fields.
  expect_status 0 "${host[@]}" "$dir/libvexa_words.so:WORDS" 'text= to be  or not '
  has_line "  count = 4"
  has_line 'table 1 "words": 3 columns, 4 rows'
  has_line "  4   | not  | 3"
  expect_status 3 "${host[@]}" "$dir/libvexa_words.so:WORDS" 'other=1' --raw
  grep -qF '&_ERRNO=1001&_ERRMSG=text is missing' "$work/out" || fail "WORDS: no error answer"

  # The C++ program: its callee, its run counter in the work area, an abort passed on.
  expect_status 0 "${host[@]}" "$dir/libvexa_sample.so:ACCTQRY" 'acct=1001&amt=5'
  has_line "  owner = holder of 1001"
  has_line "  runs = 1"
  has_line "  USD      | 2005.00 | 2005.00"
  expect_status 0 "${host[@]}" "$dir/libvexa_sample.so:ACCTQRY" 'acct=1002'
  has_line "  runs = 2"
  expect_status 3 "${host[@]}" "$dir/libvexa_sample.so:ACCTQRY" 'acct=0' --raw
  grep -qF '_ERRNO=404&_ERRMSG=no such account' "$work/out" || fail "ACCTQRY: the callee's error is not passed on"
  expect_status 3 "${host[@]}" "$dir/libvexa_sample.so:ACCTQRY" 'amt=5' --raw
  grep -qF '_ERRNO=1001' "$work/out" || fail "ACCTQRY: a missing account is not refused"

  # The teller's password, checked against a digest when one is configured.
  export SAMPLE_TELLER_KEY=examples-test-key
  SAMPLE_TELLER_DIGEST=$("$vexa" crypt encode -m 2 "teller pass")
  export SAMPLE_TELLER_DIGEST
  local good bad
  good=$("$vexa" crypt encode -m 6 --key-env SAMPLE_TELLER_KEY "teller pass")
  bad=$("$vexa" crypt encode -m 6 --key-env SAMPLE_TELLER_KEY "wrong pass")
  expect_status 0 "${host[@]}" "$dir/libvexa_sample.so:ACCTQRY" "acct=7&pwd=$good"
  has_line "  owner = holder of 7"
  expect_status 3 "${host[@]}" "$dir/libvexa_sample.so:ACCTQRY" "acct=7&pwd=$bad" --raw
  grep -qF '_ERRNO=2001&_ERRMSG=password check failed' "$work/out" || fail "ACCTQRY: a wrong password is accepted"
  unset SAMPLE_TELLER_KEY SAMPLE_TELLER_DIGEST
  echo "business program examples ok"
}

queue() {
  printf '[QMgr]\nQMgrName=EXAMPLEQM\nDataFile=example.db\n' >"$work/omramq.ini"
  export OMRAMQ_CONFIG=$work/omramq.ini
  expect_status 0 "$dir/queue_roundtrip" EXAMPLEQM EXAMPLE.Q
  grep -qE '^received [0-9]+ bytes in [3-9] pieces$' "$work/out" || { cat "$work/out"; fail "not received in pieces"; }
  has_line "service ECHO, rows = 300"
  has_line "  300 | payment 300, ref & note"
  has_line "round trip ok"
  # It took back what it sent: the queue is empty again.
  [ "$("$vexa" queue depth EXAMPLEQM EXAMPLE.Q)" = 0 ] || fail "the example left messages on the queue"
  expect_status 1 "$dir/queue_roundtrip" NOSUCHQM EXAMPLE.Q
  grep -qF "Open failed: code 2058" "$work/err" || { cat "$work/err"; fail "an unknown queue manager is not reported"; }
  unset OMRAMQ_CONFIG
  echo "queue example ok"
}

# A service of a real `vexa serve` called by the example written from the request protocol page.
call() {
  printf '[QMgr]\nQMgrName=CALLQM\nDataFile=call.db\n' >"$work/omramq.ini"
  export OMRAMQ_CONFIG=$work/omramq.ini
  "$vexa" serve CALLQM CALL.REQ CALL.ANS --program "ACCTQRY=$dir/libvexa_sample.so:ACCTQRY" --workers 1 \
    --cwa "$cwa" >"$work/serve.out" 2>&1 &
  local serve=$!
  pids+=("$serve")
  wait_for 20 "grep -q 'serving ' '$work/serve.out'"
  expect_status 0 "$dir/call_service" CALLQM CALL.REQ CALL.ANS ACCTQRY acct=1001 amt=5 'owner?' 'nothing?'
  grep -qE '^answer to call-[0-9]+-1: 1 piece\(s\), _ERRNO 0$' "$work/out" || { cat "$work/out"; fail "no good answer"; }
  has_line "owner = holder of 1001"
  has_line "nothing is not in the answer"
  # The program's own error, and the server's for a service it does not serve.
  expect_status 1 "$dir/call_service" CALLQM CALL.REQ CALL.ANS ACCTQRY amt=5
  grep -qE '_ERRNO 1001: ' "$work/out" || { cat "$work/out"; fail "the program's error is not read"; }
  expect_status 1 "$dir/call_service" CALLQM CALL.REQ CALL.ANS NOSUCH
  grep -qE "_ERRNO -1: no program serves 'NOSUCH'" "$work/out" || { cat "$work/out"; fail "the server's error is not read"; }
  expect_status 2 "$dir/call_service" CALLQM CALL.REQ CALL.ANS ACCTQRY bad
  # The client library: three requests in flight on one client, each answer to its own call.
  expect_status 0 "$dir/call_client" CALLQM CALL.REQ CALL.ANS ACCTQRY acct=1001 amt=5 -- acct=1002 amt=6 -- acct=1003
  has_line "answer 1: answered"
  has_line "  owner = holder of 1001"
  has_line "  owner = holder of 1002"
  has_line "  owner = holder of 1003"
  expect_status 1 "$dir/call_client" CALLQM CALL.REQ CALL.ANS ACCTQRY amt=5
  has_line "answer 1: answered with error 1001: acct is missing"
  kill -TERM "$serve"
  wait_exit "$serve" 20
  [ "$status" -eq 0 ] || { cat "$work/serve.out"; fail "the server exited $status"; }
  [ "$("$vexa" queue depth CALLQM CALL.REQ)" = 0 ] || fail "a request was left on the queue"
  unset OMRAMQ_CONFIG
  echo "call example ok"
}

password() {
  export ZQ_EXAMPLE_KEY="examples test key"
  expect_status 0 "$dir/password_roundtrip" <<<"S3cret pass-word!"
  grep -qE '^enciphered \(24 characters\): [A-Za-z0-9+/=]{24}$' "$work/out" || { cat "$work/out"; fail "no Base64 text"; }
  has_line "deciphered 17 characters: round trip ok"
  ! grep -qF "S3cret" "$work/out" "$work/err" || fail "the password was printed"
  expect_status 2 "$dir/password_roundtrip" </dev/null
  unset ZQ_EXAMPLE_KEY
  expect_status 2 "$dir/password_roundtrip" <<<"S3cret pass-word!"
  echo "password example ok"
}

# Starts the simulator on a free loopback port (--port 0) and sets $sim_pid and $port.
start_sim() {
  "$sim" --port 0 --rate 20 --seconds 120 "$@" >"$work/sim.out" &
  sim_pid=$!
  pids+=("$sim_pid")
  wait_for 10 "grep -q 'listening on' '$work/sim.out'"
  port=$(sed -n 's/^quotesim listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
  [ -n "$port" ] || fail "no port in: $(cat "$work/sim.out")"
}
# Starts the watcher; sets $watch_pid. Its output goes to $work/watch.out and watch.err.
start_watch() {
  "$dir/quote_watch" 127.0.0.1 "$port" "$@" >"$work/watch.out" 2>"$work/watch.err" &
  watch_pid=$!
  pids+=("$watch_pid")
}
quote_lines() { grep -cE '^S(cu|al)2409 last [0-9]+\.[0-9]{2} bid [0-9]+\.[0-9]{2} x [0-9]+ ask ' "$work/watch.out" || true; }

quote() {
  start_sim --user trader --password secret
  # SIGINT and SIGTERM end the watch cleanly once quotes have come.
  local sig
  for sig in INT TERM; do
    QUOTE_PASSWORD=secret start_watch trader Scu2409,Sal2409
    wait_for 20 '[ "$(quote_lines)" -ge 6 ]'
    kill -s "$sig" "$watch_pid"
    wait_exit "$watch_pid" 10
    [ "$status" -eq 0 ] || { cat "$work/watch.err"; fail "SIG$sig: exit status $status"; }
    grep -qxF "stopped by signal $(kill -l "$sig")" "$work/watch.err" || fail "SIG$sig: no stop line"
    grep -qF "connected to 127.0.0.1:$port" "$work/watch.err" || fail "SIG$sig: no connect line"
    if ! grep -qE '^Scu2409 ' "$work/watch.out" || ! grep -qE '^Sal2409 ' "$work/watch.out"; then
      fail "SIG$sig: not both instruments printed"
    fi
    # Every line is a quote, but for the library's own line with the MAC address.
    if grep -vE '^(S(cu|al)2409 last |local mac:)' "$work/watch.out"; then fail "SIG$sig: unexpected output"; fi
  done

  # A refused login: exit status 1 at once.
  QUOTE_PASSWORD=wrong start_watch trader Scu2409
  wait_exit "$watch_pid" 30
  [ "$status" -eq 1 ] || fail "wrong password: exit status $status"
  grep -qF "cannot log in to 127.0.0.1:$port" "$work/watch.err" || fail "wrong password: no message"

  # The server goes away for good: the library gives up reconnecting and the watch ends with 1.
  QUOTE_PASSWORD=secret start_watch trader Scu2409
  wait_for 20 '[ "$(quote_lines)" -ge 2 ]'
  { kill -9 "$sim_pid" && wait "$sim_pid"; } 2>/dev/null || true
  wait_exit "$watch_pid" 60
  [ "$status" -eq 1 ] || fail "server gone: exit status $status"
  grep -qF "the connection to 127.0.0.1:$port was lost" "$work/watch.err" || fail "server gone: no message"
  echo "quote example ok"
}

case $case in
  packet | programs | queue | call | password | quote) "$case" ;;
  all) packet; programs; queue; call; password; quote ;;
  *) fail "unknown case $case" ;;
esac
