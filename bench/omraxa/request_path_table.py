#!/usr/bin/env python3
"""Prints the "Request path" table of bench/README.md from JSON runs of request_path_bench.

usage: request_path_bench --benchmark_out=run.json --benchmark_out_format=json
       python3 bench/omraxa/request_path_table.py run.json [run2.json ...]

With several runs each cell is the median of the runs, and the ratio also shows its lowest and
highest value.
"""
import json
import statistics
import sys

# Each row: what, the reference case and the value read from it, our case and its value, the
# ratio counter of our case. A value is "time" (the case's time per request, in its unit) or a
# counter name.
ROWS = [
    ("SQLite: round trip back to back, µs", "Bare/Sqlite/RoundTrip", "time", "Ours/Sqlite/RoundTrip", "time",
     "lat_x_bare"),
    ("SQLite: round trip 20 ms apart, µs", "Bare/Sqlite/RoundTrip20ms", "time", "Ours/Sqlite/RoundTrip20ms", "time",
     "lat_x_bare"),
    ("SQLite: requests/s, window 16, 1 worker", "Bare/Sqlite/Window16", "req/s",
     "Ours/Sqlite/Window16/sample/workers:1", "req/s", "rate_x_bare"),
    ("SQLite: requests/s, window 16, 2 workers", "Bare/Sqlite/Window16", "req/s",
     "Ours/Sqlite/Window16/sample/workers:2", "req/s", "rate_x_bare"),
    ("SQLite: server CPU per request back to back, µs", "Bare/Sqlite/RoundTrip", "cpu_us", "Ours/Sqlite/RoundTrip",
     "cpu_us", "cpu_x_bare"),
    ("SQLite: server CPU per request 20 ms apart, µs", "Bare/Sqlite/RoundTrip20ms", "cpu_us",
     "Ours/Sqlite/RoundTrip20ms", "cpu_us", "cpu_x_bare"),
    ("SQLite: server CPU per request, window 16, 1 worker, µs", "Bare/Sqlite/Window16", "cpu_us",
     "Ours/Sqlite/Window16/sample/workers:1", "cpu_us", "cpu_x_bare"),
    ("Workers, sample program: requests/s, 1 worker (ref.) and 2", "Ours/Sqlite/Window16/sample/workers:1", "req/s",
     "Ours/Sqlite/Window16/sample/workers:2", "req/s", "rate_x_1w"),
    ("Workers, 1 ms program: requests/s, 1 worker (ref.) and 2", "Ours/Sqlite/Window16/slow1ms/workers:1", "req/s",
     "Ours/Sqlite/Window16/slow1ms/workers:2", "req/s", "rate_x_1w"),
    ("PostgreSQL: round trip back to back, µs", "Bare/Postgres/RoundTrip", "time", "Ours/Postgres/RoundTrip", "time",
     "lat_x_bare"),
    ("PostgreSQL: round trip beside a bare NOTIFY round trip, µs", "Bare/Postgres/NotifyRoundTrip", "time",
     "Ours/Postgres/RoundTrip", "time", "lat_x_notify"),
    ("PostgreSQL: requests/s, window 16, 1 worker", "Bare/Postgres/Window16", "req/s",
     "Ours/Postgres/Window16/sample/workers:1", "req/s", "rate_x_bare"),
    ("PostgreSQL: requests/s, window 16, 2 workers", "Bare/Postgres/Window16", "req/s",
     "Ours/Postgres/Window16/sample/workers:2", "req/s", "rate_x_bare"),
    ("PostgreSQL: requests/s, 1 worker (ref.) and 2", "Ours/Postgres/Window16/sample/workers:1", "req/s",
     "Ours/Postgres/Window16/sample/workers:2", "req/s", "rate_x_1w"),
    ("CPU of one `vexa call` beside `/bin/true`, ms", "Bare/Exec/bin_true", "time", "Ours/Exec/vexa_call", "time",
     "cpu_x_true"),
    ("Idle `vexa serve`, 1 worker, % of one core", None, None, "Ours/Idle/serve/workers:1", "core_%", None),
    ("Idle `vexa serve`, 2 workers, % of one core", None, None, "Ours/Idle/serve/workers:2", "core_%", None),
]


def number(x):
    if x is None:
        return "–"
    return f"{x:.3g}" if abs(x) < 1000 else f"{x:.0f}"


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    runs = []
    for path in sys.argv[1:]:
        with open(path, encoding="utf-8") as f:
            run = json.load(f)
        # Case names carry the suffixes /iterations:N/manual_time; the table names them without.
        runs.append({b["name"].split("/iterations:")[0]: b for b in run["benchmarks"]})

    def values(case, key):
        found = []
        for cases in runs:
            b = cases.get(case)
            if b is None or key is None or b.get("error_occurred"):
                continue
            v = b["real_time"] if key == "time" else b.get(key)
            if v is not None:
                found.append(v)
        return found

    def median(case, key):
        found = values(case, key)
        return statistics.median(found) if found else None

    def spread(case, key):
        found = values(case, key)
        if len(found) < 2:
            return number(median(case, key))
        return f"{number(statistics.median(found))} ({number(min(found))}-{number(max(found))})"

    print("| Figure | Reference | Ours | Ratio |")
    print("| --- | ---: | ---: | ---: |")
    for what, ref, refKey, ours, oursKey, ratio in ROWS:
        print(f"| {what} | {number(median(ref, refKey))} | {number(median(ours, oursKey))} | "
              f"{spread(ours, ratio)} |")


if __name__ == "__main__":
    main()
