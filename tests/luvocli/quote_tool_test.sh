#!/usr/bin/env bash
# `vexa quote` end to end against the real simulator and real proxies: every cause of a failed
# login named, connection losses and returns shown with their time in the terminal's encoding,
# and the exit status telling whether the watch ended with a live connection.
set -uo pipefail
vexa=$1
sim=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
export LANG=C.UTF-8 LC_ALL=C.UTF-8
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A free port below the kernel's range of outgoing ports (no self-connection while a server is away).
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 10000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  return 1
}
wait_port() {
  for _ in $(seq 250); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.02
  done
  fail "nothing listens on port $1"
}
start_sim() {  # port, extra arguments...
  local port=$1; shift
  "$sim" --port "$port" --seconds 60 "$@" >/dev/null &
  pids+=($!)
  sim_pid=$!
  wait_port "$port"
}
# Runs `vexa quote ARGS`, expecting exit status WANT and TEXT in what it printed.
expect() {
  local want=$1 text=$2; shift 2
  "$vexa" quote "$@" >"$work/out" 2>&1
  local rc=$?
  [ $rc -eq "$want" ] || { cat "$work/out" >&2; fail "'quote $*' exited $rc, expected $want"; }
  grep -qF -- "$text" "$work/out" || { cat "$work/out" >&2; fail "'quote $*' did not say: $text"; }
}

# Arguments: the sub-command is checked first, numbers are checked with their range.
expect 2 "unknown sub-command frob" frob
expect 2 "--port abc: expected a whole number from 1 to 65535" watch --port abc Scu2409
expect 2 "--port 99999: expected a whole number from 1 to 65535" watch --port 99999 Scu2409
expect 2 "--bars 0: expected a whole number from 1 to 500" kline --port 7 --bars 0 Scu24
expect 2 "--port is required" watch Scu2409

# Why a login fails.
dead=$(free_port)
expect 1 "connection refused by 127.0.0.1:$dead" query --port "$dead" Scu2409
expect 1 "unknown host no-such-host.invalid" query --host no-such-host.invalid --port 7000 Scu2409
port=$(free_port)
start_sim "$port" --user trader --password secret
export QT_PASSWORD=wrong
expect 1 "refused the login (code 171): 用户名或密码错误" query --port "$port" --user trader --password-env QT_PASSWORD Scu2409
expect 1 "proxy 127.0.0.1:$dead: connection refused" query --port "$port" --proxy socks5 --proxy-host 127.0.0.1 \
  --proxy-port "$dead" Scu2409

socks=$(free_port)
/usr/bin/microsocks -i 127.0.0.1 -p "$socks" -u quser -P qpass >/dev/null 2>&1 &
pids+=($!)
wait_port "$socks"
export QT_PROXY_PASSWORD=nope
expect 1 "SOCKS5 proxy refused the credentials of user quser" query --port "$port" --proxy socks5 \
  --proxy-host 127.0.0.1 --proxy-port "$socks" --proxy-user quser --proxy-password-env QT_PROXY_PASSWORD Scu2409
export QT_PROXY_PASSWORD=qpass
expect 1 "SOCKS5 proxy refused the destination 127.0.0.1:$dead" query --port "$dead" --proxy socks5 \
  --proxy-host 127.0.0.1 --proxy-port "$socks" --proxy-user quser --proxy-password-env QT_PROXY_PASSWORD Scu2409
kill "$sim_pid"

# A watch through a server restart: the loss and the return are shown with their time, the
# GBK texts of the library readable in UTF-8, and the watch ends connected (exit 0).
port=$(free_port)
start_sim "$port" --rate 10
(sleep 1.5; kill -9 "$sim_pid") &
( sleep 2.3; "$sim" --port "$port" --rate 10 --seconds 10 >/dev/null ) &
pids+=($!)
expect 0 "connection back [16] 重连地址[127.0.0.1:$port]成功" watch --port "$port" --seconds 5 Scu2409
grep -qE "^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}  connection lost \[-205\] 地址\[127.0.0.1:$port\]连接断开" "$work/out" ||
  fail "no timestamped loss line"
grep -qF "断开数据接收[" "$work/out" || fail "the receive failure's text is not readable"
iconv -f UTF-8 -t UTF-8 "$work/out" >/dev/null || fail "output is not valid UTF-8"

# The server goes away for good: the watch says so and exits 1.
port=$(free_port)
start_sim "$port" --rate 10
(sleep 1.2; kill -9 "$sim_pid") &
expect 1 "the watch ended without a live connection to 127.0.0.1:$port" watch --port "$port" --seconds 3 Scu2409
grep -qE "data [0-9.]+ s old" "$work/out" || fail "the age of the data is not shown"
echo "quote tool test passed"
