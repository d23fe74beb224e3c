#!/usr/bin/env bash
# Quote client: a simulator and a real SOCKS5 proxy on free loopback ports, the quote watcher
# through the proxy for a few seconds, then a quote query and a K-line query. Bounded in time.
set -euo pipefail
build=$1
vexa=$build/tools/vexa
sim=$build/platform/quotesim/vexa-quotesim
echo
echo "== luvocli: live quotes through a SOCKS5 proxy"
# A loopback port nobody answers on (bash alone: no other tool needed), below the range the
# kernel hands out to outgoing connections, so no client socket can be holding it.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
work=$(mktemp -d)
sim_pid= proxy_pid=
cleanup() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# ready PID CHECK...: waits up to 5 s for CHECK to succeed while PID lives.
ready() {
  local pid=$1
  shift
  for _ in $(seq 50); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Each service gets a few tries: a port taken between the probe and the bind is picked again.
for _ in 1 2 3; do
  sim_port=$(free_port)
  "$sim" --port "$sim_port" --rate 10 --seconds 40 >"$work/sim.log" 2>&1 &
  sim_pid=$!
  ready "$sim_pid" grep -q listening "$work/sim.log" && break
  kill "$sim_pid" 2>/dev/null || true
  sim_pid=
done
for _ in 1 2 3; do
  proxy_port=$(free_port)
  microsocks -i 127.0.0.1 -p "$proxy_port" >"$work/proxy.log" 2>&1 &
  proxy_pid=$!
  ready "$proxy_pid" listening "$proxy_port" && break
  kill "$proxy_pid" 2>/dev/null || true
  proxy_pid=
done
if [ -z "$sim_pid" ] || [ -z "$proxy_pid" ]; then
  echo "could not start the simulator or the proxy:"
  cat "$work/sim.log" "$work/proxy.log"
  exit 1
fi
echo "simulator on 127.0.0.1:$sim_port, microsocks on 127.0.0.1:$proxy_port"
timeout 30 "$vexa" quote watch --port "$sim_port" --seconds 3 \
  --proxy socks5 --proxy-host 127.0.0.1 --proxy-port "$proxy_port" Scu2409,Sal2409 | tee "$work/watch.out"
records=$(grep -o '[0-9]* records received' "$work/watch.out" | tail -n 1 | cut -d' ' -f1)
echo
echo "-- quote query"
timeout 30 "$vexa" quote query --port "$sim_port" Scu2409,Szn2409,Zrb2410
echo
echo "-- K-line query"
timeout 30 "$vexa" quote kline --port "$sim_port" --bars 5 Scu24
if [ -n "${DEMO_SUMMARY:-}" ]; then
  echo "quotes: ${records:-0} ten-level quote records pushed through microsocks (SOCKS5) in 3 s, a quote query of 3 instruments, a K-line query of 5 bars" >> "$DEMO_SUMMARY"
fi
