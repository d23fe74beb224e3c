#!/usr/bin/env bash
# The `vexa` tool as a new user meets it: every error names its cause (the bad value and its
# range, the file and the system's reason, the queue-manager file read), sub-commands are
# checked first, packets read from files are checked before anything is printed, and the round
# trips hold: call --save-request/--save-answer read back by packet decode, an empty result set
# shown as a table, serve's log with timestamps at -v and -q, and /dev/shm left as it was after
# failed program loads; an error answer exits 3 from call and host run alike, and every --json
# document parses, carries its documented fields and keeps bytes that are not UTF-8.
set -uo pipefail
vexa=$1
progs=$2   # tests/tools programs: EMPTYSET, ESCAPES, ECHO, FAILS, ABORTS, SILENT, BYTES
sample=$3  # the sample program (for a load whose entry point does not exist)
quotesim=$4  # the quote server simulator (for quote query --json)
export LANG=C.UTF-8 LC_ALL=C.UTF-8
work=$(mktemp -d)
tag="clitest-$$"
server= sim=
cleanup() {
  [ -n "$server" ] && kill -9 "$server" 2>/dev/null
  [ -n "$sim" ] && kill "$sim" 2>/dev/null
  wait 2>/dev/null
  for n in $(ls /dev/shm | grep -- "$tag"); do "$vexa" host remove-cwa --cwa "$n" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
passed=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
ok() { passed=$((passed + 1)); }

# expect RC TEXT ARGS...: `vexa ARGS` exits RC and says TEXT on stderr, in a line of the one
# error style "vexa: COMMAND: what went wrong: why" (a server's log may say it too, its own way).
expect() {
  local want=$1 text=$2
  shift 2
  "$vexa" "$@" >"$work/out" 2>"$work/err" </dev/null
  local rc=$?
  if [ "$rc" -ne "$want" ]; then
    fail "'vexa $*' exited $rc, expected $want"
    sed 's/^/    /' "$work/err" >&2
  elif ! grep -qF -- "$text" "$work/err"; then
    fail "'vexa $*' did not say on stderr: $text"
    sed 's/^/    /' "$work/err" >&2
  elif ! grep -F -- "$text" "$work/err" | grep -qE '^vexa: [a-z-]+: '; then
    fail "'vexa $*' said '$text' but not in the style 'vexa: COMMAND: ...':"
    sed 's/^/    /' "$work/err" >&2
  else
    ok
  fi
}
# has FILE TEXT WHAT: FILE contains TEXT.
has() {
  if grep -qF -- "$2" "$1"; then ok; else
    fail "$3: no '$2' in:"
    sed 's/^/    /' "$1" >&2
  fi
}

printf '[QMgr]\nQMgrName=CLIQM\nDataFile=cli.db\n' >"$work/omramq.ini"
export OMRAMQ_CONFIG=$work/omramq.ini

# ---- errors, as a table: exit status, text on stderr, command line ----
printf 'id,name,amount\n1,Lee,5\n2,Kim,7,extra\n' >"$work/extra.csv"
printf 'id,name\n"1,Lee\n' >"$work/open.csv"
mkdir -p "$work/dir"
while IFS='|' read -r want text args; do
  [ -z "$want" ] && continue
  eval "set -- $args"
  expect "$want" "$text" "$@"
done <<EOF
2|unknown sub-command frob (encode, decode)|packet frob -o x --pieces 7
2|unknown sub-command frob (run, remove-cwa, hold-cwa)|host frob --cwa-size 0
2|unknown sub-command frob (put, get, depth, empty, dead, list)|queue frob CLIQM Q --wait abc
2|unknown sub-command frob (list, show, move)|queue dead frob CLIQM Q.DEAD
2|unknown sub-command frob (encode, decode, reencode, password)|crypt frob -m 9
2|missing sub-command (run, remove-cwa, hold-cwa)|host
2|--pieces 7: expected 4, 8 or 32|packet encode -o x --pieces 7
2|--cwa-size 0: expected a whole number from 1 to 1073741824|host run x.so:P --cwa-size 0
2|--sysid -1: expected a whole number from 0 to 2147483647|host run x.so:P --sysid -1
2|LENGTH abc: expected a whole number from 1 to 1073741824|host hold-cwa 0 abc
2|--wait -1: expected a whole number from 0 (no limit) to 86400000|queue get CLIQM Q --wait -1
2|--priority 0: expected a whole number from 1 to 999999999|queue put CLIQM Q --priority 0
2|port 70000: expected a whole number from 1 to 65535|queue depth 127.0.0.1:70000 Q
2|--idle -1: expected a whole number from 0 (no limit) to 1000000|serve CLIQM A B --program x.so:P --idle -1
2|--timeout 1e3: expected a whole number from 0 (no limit) to 1000000|serve CLIQM A B --program x.so:P --timeout 1e3
2|--workers 0: expected a whole number from 1 to 256|serve CLIQM A B --program x.so:P --workers 0
2|--count x: expected a whole number from 0 (no limit) to 1000000|serve CLIQM A B --program x.so:P --count x
2|--max-answer 257: expected a whole number from 1 to 256|serve CLIQM A B --program x.so:P --max-answer 257
2|port 0: expected a whole number from 1 to 65535|serve 127.0.0.1:0 A B --program x.so:P
2|--timeout needs a value|serve CLIQM A B --program x.so:P --timeout
2|--wait 1.5: expected a whole number from 0 (no limit) to 86400000|call CLIQM A B --service S --wait 1.5
2|--expiry -3: expected a whole number from 0 (no limit) to 1000000|call CLIQM A B --service S --expiry -3
2|-m 7: expected a method from 1 to 6|crypt encode -m 7 abc
2|INPUT '1g': method 1 reads hexadecimal, an even number of digits|crypt decode -m 1 -k key 1g
2|--bodysize 5k: expected 4k, 8k or 32k|queue put CLIQM Q --bodysize 5k
2|--body-size 5k: expected 4k, 8k or 32k|queue put CLIQM Q --body-size 5k
2|--sys-id x: expected a whole number from 0 to 2147483647|host run x.so:P --sys-id x
2|-m 2: expected a method 1 or 3 to 6|crypt password -m 2 abc
2|--pair 1,99999999999: expected two 32-bit numbers|crypt password --pair 1,99999999999 abc
2|method 6 (the complex method) needs a key: give --key-env VAR|crypt encode -m 6 "Order 4711"
2|method 6 (the complex method) needs a key, and the key given is empty|crypt decode -m 6 -k "" abcd
2|method 5 (the simple method) needs a key: give --to-key-env VAR|crypt reencode --from 4 --to 5 YWJj
2|method 5 (the simple method) needs a key|crypt password -m 5 ABC
2|key file: cannot read '$work/none.key': No such file or directory|crypt encode -m 6 --key-file $work/none.key abc
1|cannot read '$work/none.pkt': No such file or directory|packet decode $work/none.pkt
1|cannot read '$work/dir': Is a directory|packet decode $work/dir
1|cannot write '$work/none/x.pkt': No such file or directory|packet encode -o $work/none/x.pkt a=1
1|CSV file: cannot read '$work/none.csv': No such file or directory|packet encode -o $work/x.pkt --csv $work/none.csv
1|CSV file '$work/extra.csv' line 3: 4 cells, but the first line names 3 columns|packet encode -o $work/x.pkt --csv $work/extra.csv
1|CSV file '$work/open.csv' line 2: a quoted cell is not closed|packet encode -o $work/x.pkt --csv $work/open.csv
1|cannot read '$work/none.pkt': No such file or directory|queue put CLIQM CLI.Q $work/none.pkt
2|vexa: frob: unknown command|frob
2|vexa: packet: unknown option '--frob'|packet decode --frob x.pkt
2|vexa: quote: --json goes with query|quote watch --port 7 --json Scu2409
2|vexa: queue: --wait goes with get|queue put CLIQM Q --wait 5
2|vexa: serve: --timeout needs a value (SECONDS)|serve CLIQM A B --program x.so:P --timeout
1|vexa: packet: cannot read '-x.pkt': No such file or directory|packet decode -- -x.pkt
EOF

# The queue-manager file: the library's message, then the tool's line naming the file it read.
OMRAMQ_CONFIG=$work/missing.ini expect 1 "queue-manager file $work/missing.ini (from OMRAMQ_CONFIG) does not exist" \
  queue depth DEMOQM Q
has "$work/err" "Open queue manager DEMOQM error.(reason=2058)" "the library's own message is kept"
expect 1 "queue-manager file $work/omramq.ini (from OMRAMQ_CONFIG) has no queue manager DEMOQM (it names CLIQM)" \
  call DEMOQM A B --service S
OMRAMQ_CONFIG= expect 1 "queue-manager file /etc/omramq/omramq.ini (the default: OMRAMQ_CONFIG is not set)" \
  queue depth NO.SUCH.QMGR Q
OMRAMQ_CONFIG=$work expect 1 "queue-manager file $work (from OMRAMQ_CONFIG) cannot be read: Is a directory" \
  serve DEMOQM A B --program "$progs:ECHO" --cwa "$tag-cfg"

# The settings file of serve (--config): each line checked as the command line checks its option,
# and named when it is wrong.
printf 'frob = 1\n' >"$work/s-key.conf"
printf '# four\nworkers = 0\n' >"$work/s-range.conf"
printf 'verbose = maybe\n' >"$work/s-flag.conf"
printf 'workers 4\n' >"$work/s-form.conf"
printf 'config = %s\n' "$work/s-key.conf" >"$work/s-self.conf"
while IFS='|' read -r want text args; do
  [ -z "$want" ] && continue
  eval "set -- $args"
  expect "$want" "$text" "$@"
done <<EOF
2|settings file '$work/s-key.conf', line 1: unknown setting 'frob'|serve --config $work/s-key.conf
2|--workers 0: expected a whole number from 1 to 256|serve --config $work/s-range.conf
2|in settings file '$work/s-range.conf', line 2|serve --config $work/s-range.conf
2|settings file '$work/s-flag.conf', line 1: verbose maybe: expected yes or no|serve --config $work/s-flag.conf
2|settings file '$work/s-form.conf', line 1: expected 'key = value'|serve --config $work/s-form.conf
2|unknown setting 'config'|serve --config $work/s-self.conf
1|cannot read '$work/none.conf': No such file or directory|serve --config $work/none.conf
2|--json goes with --status|serve CLIQM A B --program x.so:P --json
2|--status needs QMGR and REQUEST-QUEUE|serve --status CLIQM
2|--metrics example.com:80: expected [HOST:]PORT, HOST an IP address|serve CLIQM A B --program x.so:P --metrics example.com:80
2|--metrics 70000: port 70000: expected a whole number from 0 to 65535|serve CLIQM A B --program x.so:P --metrics 70000
EOF

# queue get: without --wait only what is there; --wait 0 waits without limit.
expect 1 "no message" queue get CLIQM CLI.WAIT
timeout 60 "$vexa" queue get CLIQM CLI.WAIT --wait 0 --out "$work/got.pkt" >"$work/get.out" 2>&1 &
getter=$!
"$vexa" packet encode -o "$work/put.pkt" --service PUT a=1 >/dev/null
"$vexa" queue put CLIQM CLI.WAIT "$work/put.pkt" >/dev/null || fail "queue put"
if wait "$getter" && cmp -s "$work/put.pkt" "$work/got.pkt"; then ok; else
  fail "queue get --wait 0 did not wait for the message: $(cat "$work/get.out")"
fi

# An empty password is refused, not enciphered.
if printf '\n' | "$vexa" qpass teller >"$work/out" 2>"$work/err"; then fail "qpass enciphered an empty password"; else
  has "$work/err" "the password is empty" "qpass of an empty password"
fi

# crypt: protecting a text with one of the library's weak methods warns on stderr, naming the
# weakness; stdout (the library's result, byte for byte) and the exit status are what they were.
# Decoding warns of nothing.
while IFS='|' read -r result warning args; do
  [ -z "$result" ] && continue
  eval "set -- $args"
  "$vexa" "$@" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  if [ "$rc" -ne 0 ] || [ "$(cat "$work/out")" != "$result" ]; then
    fail "'vexa $*' exited $rc with stdout '$(cat "$work/out")', expected 0 and '$result'"
  elif [ -n "$warning" ] && ! grep -qF -- "$warning" "$work/err"; then
    fail "'vexa $*' gave no warning naming '$warning' on stderr: $(cat "$work/err")"
  elif [ -n "$warning" ] && ! grep -q "^vexa: crypt: warning: .*does not protect a password" "$work/err"; then
    fail "'vexa $*': the warning does not say what it means: $(cat "$work/err")"
  elif [ -z "$warning" ] && [ -s "$work/err" ]; then
    fail "'vexa $*' wrote to stderr: $(cat "$work/err")"
  else
    ok
  fi
done <<'EOF'
b6376f2ed4|method 1 (DES)|crypt encode -m 1 -k key pass1
e6a8624553d10593a83ea1e620c78ca8|method 2 (MD5v)|crypt encode -m 2 pass1
6a504de2b9|method 3 (AES)|crypt encode -m 3 -k key pass1
cGFzczE=|method 4 (Base64)|crypt encode -m 4 pass1
IGEBNMCNDGIFKAKAMIBI|method 5 (the simple method)|crypt encode -m 5 -k key pass1
CFuEeQG2tPjIOE99rUyFiQ==|method 6 (the complex method)|crypt encode -m 6 -k key pass1
IGEBNMCNDGIFKAKAMIBI|method 5 (the simple method)|crypt reencode --from 4 --to 5 --to-key key cGFzczE=
246082036005139126139060|the password maker uses only the first 8 characters|crypt password pass1
pass1||crypt decode -m 5 -k key IGEBNMCNDGIFKAKAMIBI
pass1||crypt decode -m 6 -k key CFuEeQG2tPjIOE99rUyFiQ==
EOF

# --version: the tool's version and the file of every library it loaded.
"$vexa" --version >"$work/version" 2>&1 || fail "--version exited $?"
grep -qE '^vexa [0-9]+\.[0-9]+\.[0-9]+$' "$work/version" && ok || fail "--version: no 'vexa X.Y.Z' line"
for lib in packetop lbmapi omraxa zqcrypt luvocli; do
  line=$(grep -E "^  lib$lib\.so\.[0-9]+ " "$work/version")
  path=${line##* }
  if [ -n "$line" ] && [ -f "$path" ]; then ok; else fail "--version names no loaded file of lib$lib: '$line'"; fi
done

# ---- packet decode checks what it reads, and prints nothing from a file that is no packet ----
{ printf '\033\233'; head -c 600 /dev/urandom; } >"$work/random.bin"
printf '%s' "01" >"$work/short.bin"
"$vexa" packet encode -o "$work/esc.pkt" --service ESC "note=$(printf 'red\033[31m bell\007')" >/dev/null ||
  fail "encode of esc.pkt"
head -c 140 "$work/esc.pkt" >"$work/truncated.pkt"
{ cat "$work/esc.pkt"; printf 'x'; } >"$work/longer.pkt"
# A version 3 header, and the same packet with a parity that does not match and one that does.
python3 - "$work" <<'PY'
import sys
w = sys.argv[1]
p = bytearray(open(w + "/esc.pkt", "rb").read())
v = bytearray(p); v[0:2] = b"03"; open(w + "/version.pkt", "wb").write(v)
body = int(p[102:107])
right = (sum(p[:123]) + sum(p[126:126 + body])) % 255
good = bytearray(p); good[123:126] = b"%03d" % right; open(w + "/parity-ok.pkt", "wb").write(good)
bad = bytearray(p); bad[123:126] = b"%03d" % ((right + 1) % 255 or 1); open(w + "/parity-bad.pkt", "wb").write(bad)
d = bytearray(p); d[20:21] = b"x"; open(w + "/digit.pkt", "wb").write(d)
PY
while IFS='|' read -r file text; do
  [ -z "$file" ] && continue
  expect 1 "$text" packet decode "$work/$file"
  has "$work/err" "'$work/$file' is not a valid packet: " "decode names the file"
  [ -s "$work/out" ] && fail "decode of $file printed: $(head -c 200 "$work/out" | od -c | head -3)" || ok
done <<EOF
random.bin|byte 0 of the header is not a digit: the version field holds "\x1b\x9b"
short.bin|2 bytes, shorter than the 126-byte packet header
truncated.pkt|the header announces a body of
longer.pkt|bytes follow the header, but its length field says
version.pkt|header version 3 (expected 1 or 2)
digit.pkt|byte 20 of the header is not a digit: the end mark field holds "x"
parity-bad.pkt|parity mismatch: the header says
EOF
expect 1 "'/etc/passwd' is not a valid packet: byte 0 of the header is not a digit" packet decode /etc/passwd
"$vexa" packet decode "$work/parity-ok.pkt" >"$work/out" 2>&1 || fail "a packet with a matching parity was refused"
"$vexa" packet decode "$work/esc.pkt" >"$work/out" 2>&1 || fail "decode of esc.pkt exited $?"
has "$work/out" 'red\x1b[31m bell\x07' "control bytes escaped"
if grep -q $'\033' "$work/out"; then fail "an escape byte reached the terminal"; else ok; fi

# Pieces: all of them in any order, and each way one can be missing.
big=$(head -c 9000 /dev/zero | tr '\0' 'z')
"$vexa" packet encode -o "$work/big" --pieces 4 --service BULK "payload=$big" >/dev/null || fail "encode --pieces"
"$vexa" packet decode "$work/big.002" "$work/big.000" "$work/big.001" >"$work/out" 2>&1 || fail "decode of 3 pieces"
has "$work/out" "3 piece(s)" "pieces joined"
expect 1 "piece 1 is missing" packet decode "$work/big.000" "$work/big.002"
expect 1 "has no end mark: pieces after it are missing" packet decode "$work/big.000" "$work/big.001"
expect 1 "is piece 2 of a packet in pieces: give every piece" packet decode "$work/big.002"
expect 1 "is piece 0 of a packet in pieces (its end mark is 0): give every piece" packet decode "$work/big.000"

# ---- host run: an empty result set is a table of no rows; control bytes escaped ----
"$vexa" host run "$progs:EMPTYSET" --cwa "$tag-host" --no-log >"$work/out" 2>&1 || fail "host run EMPTYSET exited $?"
has "$work/out" 'table 1 "matches": 3 columns, 0 rows' "empty result set"
has "$work/out" "id | name | amount" "columns of the empty result set"
"$vexa" host run "$progs:ESCAPES" --cwa "$tag-host" --no-log >"$work/out" 2>&1 || fail "host run ESCAPES exited $?"
has "$work/out" 'red\x1b[31mtext' "control bytes of a field escaped"
has "$work/out" 'ring\x07' "control bytes of a cell escaped"
"$vexa" host remove-cwa --cwa "$tag-host"

# ---- nothing left in /dev/shm after a failed program load ----
shm_before=$(ls /dev/shm | grep -- "$tag" | sort)
expect 2 "cannot open shared object file" host run "$work/nonexistent.so:PROG" --cwa "$tag-shm1"
expect 2 "no entry point 'NOSUCH'" host run "$sample:NOSUCH" --cwa "$tag-shm2"
# A function the library only links (the C library's) is no program of it.
expect 2 "no entry point 'abort'" host run "$sample:abort" --cwa "$tag-shm2"
expect 2 "no entry point 'puts'" serve CLIQM A B --program "$progs:puts" --cwa "$tag-shm4"
expect 2 "cannot open shared object file" serve CLIQM A B --program "$work/nonexistent.so:PROG" --cwa "$tag-shm3"
expect 2 "no entry point 'NOSUCH'" serve CLIQM A B --program "$progs:NOSUCH" --cwa "$tag-shm4"
OMRAMQ_CONFIG=$work/missing.ini expect 1 "does not exist" serve DEMOQM A B --program "$progs:ECHO" --cwa "$tag-shm5"
shm_after=$(ls /dev/shm | grep -- "$tag" | sort)
if [ "$shm_before" = "$shm_after" ]; then ok; else
  fail "/dev/shm changed by failed loads: before '$shm_before', after '$shm_after'"
fi

# ---- serve and call: the round trip of saved packets, and the log ----
ts='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} '
timeout 120 "$vexa" serve CLIQM CLI.REQ CLI.ANS --program "ECHO=$progs:ECHO" --program "EMPTY=$progs:EMPTYSET" \
  --workers 1 --count 3 --idle 0 -v --cwa "$tag-serve" >"$work/serve-v.log" 2>&1 &
server=$!
# A server makes itself known on the queue manager before it serves: calls sent from then on wait for it.
serving() {
  for _ in $(seq 400); do
    [ "$("$vexa" queue depth CLIQM VEXA.SERVERS 2>/dev/null || echo 0)" -gt 0 ] && return 0
    sleep 0.05
  done
  fail "no server made itself known on VEXA.SERVERS"
}
serving
call() { timeout 60 "$vexa" call CLIQM CLI.REQ CLI.ANS --wait 30000 "$@"; }
call --service EMPTY --save-request "$work/req1.pkt" --save-answer "$work/ans1.pkt" a=1 >"$work/out" 2>&1 ||
  fail "call EMPTY exited $?"
has "$work/out" "table 1 'matches': 3 column(s), 0 row(s)" "an empty result set in an answer"
big=$(head -c 120000 /dev/zero | tr '\0' 'q')
call --service ECHO --save-request "$work/req2.pkt" --save-answer "$work/ans2.pkt" --summary "payload=$big" \
  >"$work/out" 2>&1 || fail "call ECHO exited $?"
has "$work/out" "in 4 piece(s)" "a large answer travels in pieces"
call --service ECHO --save-answer "$work/none/ans.pkt" "payload=x" >"$work/out" 2>&1 && fail "an unwritable --save-answer"
has "$work/out" "--save-answer: cannot write '$work/none/ans.pkt': No such file or directory" "--save-answer error"
wait "$server" || fail "serve -v exited $?"
server=
for f in req1 ans1 req2 ans2; do
  if "$vexa" packet decode "$work/$f.pkt" >"$work/$f.out" 2>&1; then ok; else
    fail "packet decode $f.pkt exited $?"
    sed 's/^/    /' "$work/$f.out" >&2
  fi
done
has "$work/req1.out" "service 'EMPTY'" "saved request header"
has "$work/req1.out" "a                1" "saved request field"
has "$work/ans1.out" "table 1 'matches': 3 column(s), 0 row(s)" "saved answer"
has "$work/req2.out" "comm area: 1200" "saved large request, whole"
has "$work/ans2.out" "payload          qqqqqqqq" "saved large answer, its pieces joined"
# Every line of the log starts with a timestamp; request lines carry the program's time; -v adds steps.
if grep -vqE "$ts" "$work/serve-v.log"; then fail "serve -v line without a timestamp: $(grep -vE "$ts" "$work/serve-v.log" | head -1)"; else ok; fi
grep -qE "${ts}request [^ ]+ for ECHO: .*; program [0-9]+\.[0-9] ms$" "$work/serve-v.log" && ok ||
  fail "no request line with the program's duration in serve -v log"
has "$work/serve-v.log" "taken: service ECHO" "serve -v: requests taken"
has "$work/serve-v.log" "worker 1 started (pid" "serve -v: workers"

# -q: errors only. One request answered (not logged), one for a service nobody serves (logged).
timeout 120 "$vexa" serve CLIQM CLI.REQ CLI.ANS --program "ECHO=$progs:ECHO" --workers 1 --count 2 -q \
  --cwa "$tag-serve" >"$work/serve-q.log" 2>&1 &
server=$!
serving
call --service ECHO --wait 0 payload=x >/dev/null 2>&1 || fail "call ECHO with --wait 0 under -q"
# The server's own error answer reads as any error answer: exit 3, the number and text on stderr.
expect 3 "vexa: call: the program answered with error -1: no program serves 'NOBODY'" \
  call CLIQM CLI.REQ CLI.ANS --wait 30000 --service NOBODY payload=x
wait "$server" || fail "serve -q exited $?"
server=
if [ "$(wc -l <"$work/serve-q.log")" -eq 1 ] &&
  grep -qE "${ts}request [^ ]+ for NOBODY: error answer -1: no program serves 'NOBODY'" "$work/serve-q.log"; then ok; else
  fail "serve -q should log only the one error:"
  sed 's/^/    /' "$work/serve-q.log" >&2
fi

# Served from a settings file: its arguments and options, the command line's --count winning over
# the file's; its JSON log one object a line. --status sees the server while it runs.
cat >"$work/serve.conf" <<EOF
# a server of ECHO
queue-manager = CLIQM
request-queue = CLI.REQ
answer-queue = CLI.ANS
program = ECHO=$progs:ECHO
workers = 1
count = 5
verbose = yes
log-format = json
cwa = $tag-serve
EOF
timeout 120 "$vexa" serve --config "$work/serve.conf" --count 1 >"$work/serve-c.log" 2>&1 &
server=$!
serving
"$vexa" serve --status --config "$work/serve.conf" >"$work/out" 2>&1 || fail "serve --status of a live server exited $?"
has "$work/out" "a live server reads CLI.REQ on CLIQM" "serve --status"
has "$work/out" "  pid " "serve --status names the server"
has "$work/out" ", 1 worker(s), 0 busy, 0 request(s) taken" "serve --status tells the workers"
call --service ECHO payload=x >/dev/null 2>&1 || fail "call ECHO of a server of a settings file"
wait "$server" || fail "serve --config exited $?"
server=
python3 - "$work/serve-c.log" <<'PY' && ok || fail "serve --config: the JSON log"
import json, sys
events = [json.loads(line)["event"] for line in open(sys.argv[1])]
assert "request_taken" in events and events[-1] == "summary", events
PY
"$vexa" serve --status CLIQM CLI.REQ >"$work/out" 2>&1 && fail "serve --status without a server exited 0"
has "$work/out" "no live server reads CLI.REQ on CLIQM" "serve --status without a server"
"$vexa" host remove-cwa --cwa "$tag-serve"

# ---- one reading of an answer: exit 3 for an error answer, from a server or the host alike ----
"$vexa" packet encode -o "$work/noservice.pkt" a=1 >/dev/null || fail "encode of noservice.pkt"
# Stopped by one SIGTERM below (it drains and exits 0): --foreground, so that timeout passes the
# signal on to the server alone rather than a second time to its whole process group.
timeout --foreground 120 "$vexa" serve CLIQM CLI.REQ CLI.ANS --program "ECHO=$progs:ECHO" --program "FAILS=$progs:FAILS" \
  --program "BYTES=$progs:BYTES" --program "EMPTY=$progs:EMPTYSET" --workers 1 -q --cwa "$tag-serve" \
  >"$work/serve-j.log" 2>&1 &
server=$!
serving
# A message that is not a request goes to the dead-letter queue at once (for dead list --json).
"$vexa" queue put CLIQM CLI.REQ "$work/noservice.pkt" >/dev/null || fail "queue put of noservice.pkt"
for _ in $(seq 200); do
  [ "$("$vexa" queue depth CLIQM CLI.REQ.DEAD 2>/dev/null || echo 0)" -gt 0 ] && break
  sleep 0.05
done
"$quotesim" --port 0 --seconds 120 >"$work/sim.log" 2>&1 &
sim=$!
qport=
for _ in $(seq 200); do
  qport=$(sed -n 's/^quotesim listening on .*:\([0-9]*\)$/\1/p' "$work/sim.log")
  [ -n "$qport" ] && break
  sleep 0.05
done
[ -n "$qport" ] || fail "the quote simulator did not start: $(cat "$work/sim.log")"

# The answer is printed as always (stdout), the error said once on stderr; no answer at all is 1.
qcall="call CLIQM CLI.REQ CLI.ANS --wait 30000"
while IFS='|' read -r want text answer args; do
  [ -z "$want" ] && continue
  eval "set -- $args"
  expect "$want" "$text" "$@"
  [ -z "$answer" ] || has "$work/out" "$answer" "the answer of 'vexa $*' on stdout"
done <<EOF2
3|vexa: call: the program answered with error 4711: no such account|no such account|$qcall --service FAILS a=1
3|vexa: call: the program answered with error 4711: no such account||$qcall --service FAILS --summary a=1
3|vexa: host: the program answered with error 4711: no such account|no such account|host run $progs:FAILS --cwa $tag-host --no-log
3|vexa: host: the program answered with error 2001: password refused|password refused|host run $progs:ABORTS --cwa $tag-host --no-log
1|vexa: host: program SILENT sent no response||host run $progs:SILENT --cwa $tag-host --no-log
EOF2

# ---- --json: one document on stdout (pure ASCII), its documented fields present, the same exit
# statuses; checked against what the command was asked for ----
# json_check FILE KEYS CONDITION: FILE is one JSON line with every key of KEYS (a.b for a key of
# an object, a[0].b of the first element of a list) and CONDITION (Python, of the document d) holds.
json_check() {
  python3 - "$@" <<'PY'
import json, sys
raw = open(sys.argv[1], "rb").read()
lines = raw.splitlines()
if len(lines) != 1 or any(b >= 0x80 for b in raw):
    sys.exit("not one line of ASCII: %r" % raw[:200])
d = json.loads(lines[0])
for path in sys.argv[2].split():
    v = d
    for part in path.split("."):
        key, first = (part[:-3], True) if part.endswith("[0]") else (part, False)
        if not isinstance(v, dict) or key not in v or (first and not v[key]):
            sys.exit("no %s in %s" % (path, lines[0][:300].decode()))
        v = v[key][0] if first else v[key]
if not eval(sys.argv[3]):
    sys.exit("%s is false of %s" % (sys.argv[3], lines[0][:400].decode()))
PY
}
printf 'id,name\n1,Lee\n' >"$work/rows.csv"
"$vexa" packet encode -o "$work/table.pkt" --service TBL --serial S1 --csv "$work/rows.csv" a=1 >/dev/null ||
  fail "encode of table.pkt"
call_keys="service serial msg_id pieces request_bytes answer_bytes ms error_number error_text"
host_keys="program outcome blocks calls commits rollbacks error_number error_text abort"
dead_keys="queue_manager queue messages[0].msg_id messages[0].pieces messages[0].bytes messages[0].source_queue messages[0].backouts messages[0].reason"
while IFS='|' read -r want keys cond args; do
  [ -z "$want" ] && continue
  eval "set -- $args"
  "$vexa" "$@" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  if [ "$rc" -ne "$want" ]; then
    fail "'vexa $*' exited $rc, expected $want: $(head -c 300 "$work/err")"
  elif ! why=$(json_check "$work/out" "$keys" "$cond" 2>&1); then
    fail "'vexa $*': $why"
  else
    ok
  fi
done <<EOF2
0|$call_keys fields[0].name fields[0].value tables|d["error_number"] == 0 and {"name": "payload", "value": "hi"} in d["fields"]|$qcall --service ECHO --json payload=hi
0|$call_keys tables[0].name tables[0].columns tables[0].rows|d["tables"][0]["columns"] == ["id", "name", "amount"] and d["tables"][0]["rows"] == []|$qcall --service EMPTY --json
3|$call_keys fields|d["error_number"] == 4711 and d["error_text"] == "no such account"|$qcall --service FAILS --json a=1
3|$call_keys table_count row_count|d["error_number"] == 4711 and "fields" not in d|$qcall --service FAILS --json --summary a=1
0|$host_keys fields tables[0].rows|d["outcome"] == "answered" and d["abort"] is None and d["tables"][0]["rows"] == [["ring\x07"]]|host run $progs:ESCAPES --cwa $tag-host --no-log --json
3|$host_keys abort.number abort.level abort.text|d["outcome"] == "aborted" and d["error_number"] == 2001 and d["abort"]["level"] == 1|host run $progs:ABORTS --cwa $tag-host --no-log --json
3|$host_keys fields|d["error_number"] == 4711 and {"name": "acct", "value": "1001"} in d["fields"]|host run $progs:FAILS --cwa $tag-host --no-log --json
1|$host_keys|d["outcome"] == "no response"|host run $progs:SILENT --cwa $tag-host --no-log --json
0|$host_keys raw.blocks raw.response|"red\x1b[31mtext" in d["raw"]["response"] and "fields" not in d|host run $progs:ESCAPES --cwa $tag-host --no-log --raw --json
0|header.version header.service header.serial header.eop header.return_code pieces comm_area_bytes notes fields tables[0].rows|d["header"]["service"] == "TBL" and d["tables"][0]["rows"] == [["1", "Lee"]]|packet decode --json $work/table.pkt
0|header.service pieces fields|d["pieces"] == 3 and d["header"]["service"] == "BULK"|packet decode --json $work/big.002 $work/big.000 $work/big.001
0|queue_manager queue depth|d["depth"] == 1 and d["queue"] == "CLI.REQ.DEAD"|queue depth CLIQM CLI.REQ.DEAD --json
0|queue_manager queues[0].queue queues[0].depth|{"queue": "CLI.REQ.DEAD", "depth": 1} in d["queues"]|queue list CLIQM --json
0|queue_manager queues[0].queue queues[0].depth|{"queue": "CLI.REQ.DEAD", "depth": 1} in d["queues"]|queue depth CLIQM --json
0|queue_manager queue live servers[0].pid servers[0].host servers[0].state servers[0].workers servers[0].workers_busy servers[0].requests_taken|d["live"] is True and d["queue"] == "CLI.REQ" and d["servers"][0]["workers"] >= 1|serve --status CLIQM CLI.REQ --json
1|queue_manager queue live servers|d["live"] is False and d["queue"] == "CLI.NOBODY" and d["servers"] == []|serve --status CLIQM CLI.NOBODY --json
0|$dead_keys|d["messages"][0]["source_queue"] == "CLI.REQ" and "piece_headers" not in d["messages"][0]|queue dead list CLIQM CLI.REQ.DEAD --json
0|$dead_keys messages[0].piece_headers[0]|len(d["messages"][0]["piece_headers"]) == d["messages"][0]["pieces"]|queue dead show CLIQM CLI.REQ.DEAD --json
0|quotes[0].instrument quotes[0].last quotes[0].trading_day quotes[0].bids quotes[0].asks|[q["instrument"] for q in d["quotes"]] == ["Scu2409"] and len(d["quotes"][0]["bids"]) == 10|quote query --port $qport --json Scu2409
EOF2
# Errors in JSON mode: on stderr as ever, nothing on stdout.
expect 1 "is not a valid packet" packet decode --json "$work/short.bin"
[ -s "$work/out" ] && fail "packet decode --json of a bad file printed: $(head -c 200 "$work/out")" || ok
expect 2 "--json goes with depth, list, dead list and dead show" queue get CLIQM CLI.REQ --json

# Bytes that are not UTF-8 (GBK, a lone 0xff, a cut sequence) keep the document valid and come
# back exactly: U+0000..U+00FF stand for single bytes, other characters for their UTF-8. The same
# texts through the host, through a server, and from the saved answer packet.
bytes_check() {
  python3 - "$1" <<'PY'
import json, sys
d = json.loads(open(sys.argv[1], "rb").read())
back = lambda s: b"".join(bytes([ord(c)]) if ord(c) < 256 else c.encode("utf-8") for c in s)
text = [f["value"] for f in d["fields"] if f["name"] == "text"][0]
want = b"ok \xd5\xfd \xff \xe4\xb8 \xc3\xa9 \xe4\xb8\xad"
if back(text) != want or text != "ok \u00d5\u00fd \u00ff \u00e4\u00b8 \u00c3\u00a9 \u4e2d":
    sys.exit("field text %r gives back %r" % (text, back(text)))
cell = d["tables"][0]["rows"][0][0]
if back(cell) != b"\xb2\xe2\xca\xd4":
    sys.exit("cell %r gives back %r" % (cell, back(cell)))
PY
}
"$vexa" host run "$progs:BYTES" --cwa "$tag-host" --no-log --json >"$work/bytes-host.json" 2>"$work/err" ||
  fail "host run BYTES --json exited $?"
timeout 60 "$vexa" $qcall --service BYTES --json --save-answer "$work/bytes.pkt" >"$work/bytes-call.json" 2>"$work/err" ||
  fail "call BYTES --json exited $?"
"$vexa" packet decode --json "$work/bytes.pkt" >"$work/bytes-decode.json" 2>"$work/err" ||
  fail "packet decode --json of the BYTES answer exited $?"
for f in bytes-host bytes-call bytes-decode; do
  if why=$(bytes_check "$work/$f.json" 2>&1); then ok; else fail "$f: $why"; fi
done
kill "$sim" 2>/dev/null
wait "$sim" 2>/dev/null
sim=
kill -TERM "$server"
wait "$server" || fail "serve for the JSON checks exited $?"
server=
"$vexa" host remove-cwa --cwa "$tag-serve"
"$vexa" host remove-cwa --cwa "$tag-host" 2>/dev/null

# No server reads the queue: the call says so within about a second and sends nothing.
timeout 10 "$vexa" call CLIQM CLI.REQ CLI.ANS --service ECHO --wait 30000 payload=x >"$work/none.out" 2>&1
rc=$?
if [ "$rc" -eq 1 ] && grep -qF "no live server reads CLI.REQ on CLIQM" "$work/none.out" &&
  [ "$("$vexa" queue depth CLIQM CLI.REQ)" = 0 ]; then ok; else
  fail "a call with no server exited $rc: $(cat "$work/none.out")"
fi

# Ctrl-C on a call queued anyway: with no server, its request is taken back off the queue (exit 130).
timeout 60 "$vexa" call CLIQM CLI.REQ CLI.ANS --service ECHO --wait 30000 --queue-anyway payload=x >"$work/int.out" 2>&1 &
caller=$!
for _ in $(seq 100); do grep -q "waiting for the answer" "$work/int.out" && break; sleep 0.05; done
kill -INT "$caller"
wait "$caller"
rc=$?
if [ "$rc" -eq 130 ] && grep -qF "withdrawn (no server had taken it)" "$work/int.out" &&
  [ "$("$vexa" queue depth CLIQM CLI.REQ)" = 0 ]; then ok; else
  fail "an interrupted call exited $rc and left $("$vexa" queue depth CLIQM CLI.REQ) request(s):"
  sed 's/^/    /' "$work/int.out" >&2
fi

# Files the tool writes (packets, saved requests and answers) are the user's alone, whatever the umask.
(umask 022 && "$vexa" packet encode -o "$work/mode.pkt" a=1 >/dev/null 2>&1)
if [ "$(stat -c %a "$work/mode.pkt" 2>/dev/null)" = 600 ]; then ok; else
  fail "packet encode wrote mode $(stat -c %a "$work/mode.pkt" 2>/dev/null), expected 600"
fi

# qpass reads a password typed at a terminal without echoing it.
if command -v script >/dev/null; then
  (sleep 0.5; printf 'typed-secret-42\n') | script -qec "$vexa qpass user1" /dev/null >"$work/tty.out" 2>&1
  if grep -q "password:" "$work/tty.out" && ! grep -q "typed-secret-42" "$work/tty.out"; then ok; else
    fail "qpass echoed the password typed at a terminal:"
    sed 's/^/    /' "$work/tty.out" >&2
  fi
fi

# Out of memory is reported as such, with the error status (not "terminate called"). A
# sanitizer's runtime cannot start under a small address-space limit: not there.
# (grep reads all of ldd's list: with pipefail, an early exit would fail ldd with SIGPIPE.)
if ! ldd "$vexa" | grep -E 'lib[at]san' >/dev/null; then
  (ulimit -v 300000 && timeout 60 "$vexa" packet decode /dev/zero) >"$work/oom.out" 2>&1
  rc=$?
  if [ "$rc" -eq 1 ] && grep -qx "vexa: packet: out of memory" "$work/oom.out"; then ok; else
    fail "out of memory: exit $rc, $(head -c 200 "$work/oom.out")"
  fi
fi

# `vexa help COMMAND` is `vexa COMMAND --help`.
if cmp -s <("$vexa" help queue 2>&1) <("$vexa" queue --help 2>&1) && "$vexa" help queue | grep -q "^usage: vexa queue put"; then ok; else
  fail "vexa help queue differs from vexa queue --help"
fi

# An honest help: every command `vexa help` lists, and every sub-command its usage names, exists
# and answers --help with its usage (exit 0).
commands=$("$vexa" help 2>&1 | sed -n 's/^  \([a-z-]*\)  .*/\1/p')
[ -n "$commands" ] && ok || fail "vexa help lists no command"
for c in $commands; do
  if "$vexa" "$c" --help >"$work/help" 2>&1 && grep -q "^usage: vexa $c" "$work/help"; then ok; else
    fail "vexa $c --help"
    continue
  fi
  for sub in $(sed -n "s/^\(usage:\)\{0,1\} *vexa $c \([a-z][a-z-]*\).*/\2/p" "$work/help" | sort -u); do
    if "$vexa" "$c" "$sub" --help >/dev/null 2>&1; then ok; else fail "vexa $c $sub --help"; fi
  done
done

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
