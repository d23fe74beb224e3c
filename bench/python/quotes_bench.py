#!/usr/bin/python3
"""Live quotes into Python: QuoteClient.quotes() against a C callback counting the same stream.

    quotes_bench.py --prefix INSTALLED-TREE --counter BUILD/bench/python/quote_count_bench

The simulator serves at full speed: a recording of its own pushes (20 instruments, made first
from `--rate 1000`) replayed with `--replay --max --loop`, as fast as each client reads. Every
round runs the reference, quote_count_bench (the client library with a C callback that counts
quote records), then a Python process that iterates `client.quotes()` (Quote objects, the
default buffer); each logs in, subscribes, warms up for a second and counts for `--seconds`. The
live simulator (`--rate 1000`, its own pace) is measured the same way. Prints quotes per second
of both (best of the rounds), their ratio and the deliveries Python's buffer dropped.
"""

from __future__ import annotations

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
from typing import List, Tuple

CONSUMER = textwrap.dedent("""
    import sys, time
    from vexa.quotes import QuoteClient
    port, ids, warmup, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
    with QuoteClient("127.0.0.1", port, timeout=10, retries=0) as client:
        client.subscribe(ids)
        quotes = client.quotes(timeout=5)
        end = time.monotonic() + warmup
        for n, q in enumerate(quotes):
            if n % 1024 == 0 and time.monotonic() >= end:
                break
        dropped = client.dropped
        n, start = 0, time.monotonic()
        end = start + seconds
        for q in quotes:
            n += 1
            if n % 1024 == 0 and time.monotonic() >= end:
                break
        took = time.monotonic() - start
        print(f"quotes {n} seconds {took:.3f} quotes/s {n / took:.0f} dropped {client.dropped - dropped}")
""")


class Simulator:
    """vexa-quotesim on a free port of 127.0.0.1, stopped by stop()."""

    def __init__(self, prefix: str, *args: str) -> None:
        self.proc = subprocess.Popen([os.path.join(prefix, "bin", "vexa-quotesim"), "--port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        found = re.search(r"listening on [\d.]+:(\d+)", line)
        if not found:
            self.stop()
            raise RuntimeError(f"the simulator did not start: {line!r}")
        self.port = int(found.group(1))

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def make_recording(prefix: str, out: str, ids: str, seconds: int) -> None:
    sim = Simulator(prefix, "--rate", "1000", "--seconds", str(seconds + 30))
    try:
        subprocess.run([os.path.join(prefix, "bin", "vexa"), "quote", "record", "--port", str(sim.port), "--seconds",
                        str(seconds), "--out", out, ids], check=True, capture_output=True, timeout=seconds + 30)
    finally:
        sim.stop()


def run(cmd: List[str], env: dict, seconds: float) -> Tuple[float, int]:
    """(quotes/s, dropped) printed by a counting process."""
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env, timeout=seconds + 60).stdout
    found = re.search(r"quotes/s (\d+)(?: dropped (\d+))?", out)
    if not found:
        raise RuntimeError(f"no rate in {out!r}")
    return float(found.group(1)), int(found.group(2) or 0)


def measure(args: argparse.Namespace, port: int, ids: str, env: dict) -> None:
    best_c = best_py = 0.0
    for _ in range(args.rounds):
        c, _ = run([args.counter, "127.0.0.1", str(port), ids, "1", str(args.seconds)], env, args.seconds)
        py, dropped = run([sys.executable, "-c", CONSUMER, str(port), ids, "1", str(args.seconds)], env, args.seconds)
        print(f"  round: C callback {c:9.0f} quotes/s   Python {py:9.0f} quotes/s   ratio {py / c:5.2f}"
              f"   dropped deliveries {dropped}")
        best_c, best_py = max(best_c, c), max(best_py, py)
    print(f"  best:  C callback {best_c:9.0f} quotes/s   Python {best_py:9.0f} quotes/s"
          f"   ratio {best_py / best_c:5.2f}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--prefix", required=True, help="installed tree (bin/, lib/python3/dist-packages/)")
    ap.add_argument("--counter", required=True, help="the C reference, quote_count_bench")
    ap.add_argument("--instruments", type=int, default=20, help="instruments subscribed (items per frame)")
    ap.add_argument("--seconds", type=float, default=3.0, help="counting time of each process")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of each measurement (the best counts)")
    args = ap.parse_args()
    env = dict(os.environ, PYTHONPATH=os.path.join(args.prefix, "lib", "python3", "dist-packages"))
    env.pop("LD_LIBRARY_PATH", None)
    markets = ("cu", "al", "zn", "ni", "au", "ag", "rb", "ru")
    ids = ",".join(f"S{markets[i % len(markets)]}{2400 + i // len(markets)}" for i in range(args.instruments))
    with tempfile.TemporaryDirectory() as tmp:
        rec = os.path.join(tmp, "quotes.rec")
        make_recording(args.prefix, rec, ids, 3)
        for title, sim_args in ((f"replay --max --loop, {args.instruments} instruments (full speed)",
                                 ("--replay", rec, "--max", "--loop")),
                                (f"live --rate 1000, {args.instruments} instruments", ("--rate", "1000"))):
            print(title)
            sim = Simulator(args.prefix, *sim_args)
            try:
                measure(args, sim.port, ids, env)
            finally:
                sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
