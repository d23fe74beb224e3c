#!/usr/bin/python3
"""Reading a quote recording: vexa.recording.load against the C++ reader on the same file.

    recording_bench.py --prefix INSTALLED-TREE --reader BUILD/bench/python/recording_reader_bench [FILE]

Without FILE, a recording is made first: the simulator pushes 200 instruments 200 times a second
for a few seconds to `vexa quote record`. Prints records per second of both readers (best of
three rounds) and their ratio.
"""

from __future__ import annotations

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time


def make_recording(prefix: str, out: str, seconds: int) -> None:
    sim = subprocess.Popen([os.path.join(prefix, "bin", "vexa-quotesim"), "--port", "0", "--rate", "200",
                            "--seconds", str(seconds + 30)], stdout=subprocess.PIPE, text=True)
    try:
        port = re.search(r":(\d+)", sim.stdout.readline()).group(1)
        ids = ",".join(f"S{m}{2400 + i}" for m in ("cu", "al", "zn", "ni") for i in range(50))
        subprocess.run([os.path.join(prefix, "bin", "vexa"), "quote", "record", "--port", port, "--seconds",
                        str(seconds), "--out", out, ids], check=True, capture_output=True)
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=10)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--prefix", required=True, help="installed tree (bin/, lib/python3/dist-packages/)")
    ap.add_argument("--reader", required=True, help="the C++ reader, recording_reader_bench")
    ap.add_argument("--seconds", type=int, default=5, help="length of the recording made")
    ap.add_argument("file", nargs="?", help="a recording to read instead of making one")
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.prefix, "lib", "python3", "dist-packages"))
    from vexa import recording

    with tempfile.TemporaryDirectory() as tmp:
        path = args.file or os.path.join(tmp, "bench.rec")
        if not args.file:
            make_recording(args.prefix, path, args.seconds)
        best = 1e30
        for _ in range(3):
            start = time.perf_counter()
            rows = recording.load(path)
            best = min(best, time.perf_counter() - start)
        py_rate = len(rows) / best
        out = subprocess.run([args.reader, path, "3"], check=True, capture_output=True, text=True).stdout
        cpp = re.search(r"records (\d+) seconds ([\d.]+) records/s (\d+)", out)
        cpp_records, cpp_rate = int(cpp.group(1)), float(cpp.group(3))
        size = os.path.getsize(path)
    if cpp_records != len(rows):
        print(f"the readers disagree: C++ {cpp_records} records, Python {len(rows)}", file=sys.stderr)
        return 1
    print(f"recording: {size} bytes, {len(rows)} records")
    print(f"vexa.recording.load: {py_rate / 1e6:.2f} M records/s ({best * 1000:.1f} ms)")
    print(f"C++ reader:          {cpp_rate / 1e6:.2f} M records/s")
    print(f"ratio:               {py_rate / cpp_rate:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
