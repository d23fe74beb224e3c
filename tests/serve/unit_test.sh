#!/usr/bin/env bash
# The systemd unit of `vexa serve` as installed: `cmake --install` of its component into a
# scratch prefix, then `systemd-analyze verify` of an instance of it. The unit names the vexa of
# the install prefix, which a build need not have installed: the copy verified names the built
# one. Skipped (status 77) where systemd-analyze cannot verify even a trivial unit (no systemd,
# or a sandbox without what it needs).
set -uo pipefail
build=$1 vexa=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi
mkdir -p "$work/probe"
printf '[Service]\nType=oneshot\nExecStart=/bin/true\n' >"$work/probe/probe.service"
if ! probe=$(systemd-analyze verify --man=no "$work/probe/probe.service" 2>&1) || [ -n "$probe" ]; then
  echo "SKIP: systemd-analyze cannot verify units here: $probe"
  exit 77
fi
cmake --install "$build" --component systemd --prefix "$work/root" >/dev/null || exit 1
unit=$work/root/lib/systemd/system/vexa-serve@.service
[ -f "$unit" ] || { echo "FAIL: no $unit after cmake --install"; exit 1; }
failures=0
# What the unit must say: readiness, the watchdog, restarts, its own user, the hardening.
for want in 'Type=notify' 'WatchdogSec=' 'Restart=on-failure' 'User=vexa' 'NoNewPrivileges=yes' \
  'ProtectSystem=strict' 'StateDirectory=' 'PrivateTmp=yes' 'ProtectHome=yes' \
  'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' 'serve --config /etc/vexa/serve/%i.conf'; do
  grep -qF -- "$want" "$unit" || { echo "FAIL: the unit does not say $want"; failures=$((failures + 1)); }
done
mkdir -p "$work/units"
sed "s|^ExecStart=[^ ]*|ExecStart=$vexa|" "$unit" >"$work/units/vexa-serve@.service"
# An instance is what systemd runs; every finding (even a warning) fails.
out=$(cd "$work/units" && systemd-analyze verify --man=no "$work/units/vexa-serve@orders.service" 2>&1)
rc=$?
if [ $rc -ne 0 ] || [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify (status $rc):"
  echo "$out"
  failures=$((failures + 1))
fi
[ $failures -eq 0 ] && echo "unit verified: $unit"
exit $((failures > 0))
