#!/usr/bin/python3
"""Decoding packets into dicts: vexa.packet.parse against str.split on the same escaped text.

    packet_bench.py --prefix INSTALLED-TREE [--rounds N] [--seconds S]

Packets are built by the library: a request (a dozen fields, escapes in some values), an answer
(30 fields and a result set of 20 rows of 6 columns) and a long answer (10 fields and 200 rows).
Ours is `packet.parse(data)` with its `fields` and `tables` (unescaped texts, rows split into
cells), and the same with `fields` alone. The reference takes the packet's comm area as text and
splits it with str.split: fields at '&' (a request ends with an empty one, skipped), then name
and value at the first '=' into a dict, nothing unescaped. Each figure is the best of several
rounds of the same packet over and over, the three taking turns round by round; the ratio is
ours / the reference's packets per second.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Any, Callable, Dict, List, Tuple

HEAD_SIZE = 126


def split_reference(data: bytes) -> Dict[str, str]:
    text = data[HEAD_SIZE:].decode("utf-8", "surrogateescape")
    return dict(field.split("=", 1) for field in text.split("&") if field)


def packets(packet: Any) -> List[Tuple[str, bytes]]:
    request = {"acct": "6222-0210-0100-4711", "amount": "1250.00", "currency": "CNY", "branch": "0101",
               "teller": "T0815", "channel": "counter", "date": "20261213", "time": "101502",
               "memo": "rent, March & April = 100%", "email": "li.wei@example.org", "payee": "Beijing Rent Co.",
               "serial": "202612130000004711"}
    answer = dict(request)
    answer.update({f"field{i:02d}": f"value {i} of the answer" for i in range(18)})
    columns = ["id", "date", "amount", "currency", "memo", "state"]

    def rows(n: int) -> List[List[str]]:
        return [[str(i), f"202612{i % 28 + 1:02d}", f"{i * 13.5:.2f}", "CNY", f"transfer {i}, booked", "ok"]
                for i in range(n)]

    long_answer = {k: answer[k] for k in list(answer)[:10]}
    return [
        ("request, 12 fields", packet.build(request, service="ACCTPAY")),
        ("answer, 30 fields + 20x6 rows", packet.build(answer, [packet.Table("history", columns, rows(20))],
                                                        service="ACCTQRY")),
        ("long answer, 10 fields + 200x6 rows", packet.build(long_answer,
                                                              [packet.Table("history", columns, rows(200))],
                                                              service="ACCTQRY")),
    ]


def batch_of(fn: Callable[[bytes], Any], data: bytes) -> int:
    """Calls of fn(data) that take about 20 ms."""
    batch = 1
    while True:
        start = time.perf_counter()
        for _ in range(batch):
            fn(data)
        if time.perf_counter() - start > 0.02:
            return batch
        batch *= 2


def rates(fns: List[Callable[[bytes], Any]], data: bytes, rounds: int, seconds: float) -> List[float]:
    """Calls per second of each fn(data), the best of `rounds` rounds of about `seconds` each. The
    functions take turns round by round, so that each ratio compares like with like on a machine
    whose load changes."""
    batches = [batch_of(fn, data) for fn in fns]
    best = [0.0] * len(fns)
    for _ in range(rounds):
        for i, (fn, batch) in enumerate(zip(fns, batches)):
            calls, start = 0, time.perf_counter()
            while True:
                for _ in range(batch):
                    fn(data)
                calls += batch
                took = time.perf_counter() - start
                if took >= seconds:
                    break
            best[i] = max(best[i], calls / took)
    return best


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--prefix", required=True, help="installed tree (lib/python3/dist-packages/)")
    ap.add_argument("--rounds", type=int, default=5, help="rounds of each measurement (the best counts)")
    ap.add_argument("--seconds", type=float, default=0.3, help="length of a round")
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.prefix, "lib", "python3", "dist-packages"))
    from vexa import packet

    def parse_all(data: bytes) -> Any:
        with packet.parse(data) as p:
            return p.fields, p.tables

    def parse_fields(data: bytes) -> Any:
        with packet.parse(data) as p:
            return p.fields

    print(f"{'packet':38} {'bytes':>6} {'what':22} {'ours/s':>9} {'str.split/s':>11} {'ratio':>6}")
    for name, data in packets(packet):
        with packet.parse(data) as p:  # both sides see the same fields
            assert all(split_reference(data)[k] for k in p.fields)
        ref, *ours = rates([split_reference, parse_all, parse_fields], data, args.rounds, args.seconds)
        for what, rate in zip(("fields + result sets", "fields only"), ours):
            print(f"{name:38} {len(data):6} {what:22} {rate:9.0f} {ref:11.0f} {rate / ref:6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
