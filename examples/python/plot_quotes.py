#!/usr/bin/python3
"""plot_quotes: records quotes from the simulator, loads them into pandas and draws the price
and volume of one contract into a PNG.

    plot_quotes.py --prefix INSTALLED-TREE [--seconds 60] [--contract Scu2409] [--out quotes.png]

It starts `vexa-quotesim` on a free port of 127.0.0.1, records its pushes with
`vexa quote record` for the given seconds, reads the recording with vexa.recording (one row per
quote record), and plots the last price (with the best bid and ask) and the traded volume per
interval of the contract with matplotlib. With --recording FILE it plots an existing recording
instead. The installed tree's bin/ and its Python package are found from --prefix.
"""

from __future__ import annotations

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile

CONTRACTS = "Scu2409,Sal2409,Szn2410"


def record(prefix: str, seconds: int, out: str) -> None:
    """Runs the simulator and records `seconds` of its pushes into `out`."""
    sim = subprocess.Popen([os.path.join(prefix, "bin", "vexa-quotesim"), "--port", "0", "--rate", "10",
                            "--seconds", str(seconds + 30)], stdout=subprocess.PIPE, text=True)
    try:
        line = sim.stdout.readline()
        port = re.search(r":(\d+)\s*$", line).group(1)
        subprocess.run([os.path.join(prefix, "bin", "vexa"), "quote", "record", "--port", port, "--seconds",
                        str(seconds), "--out", out, CONTRACTS], check=True)
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=10)


def plot(df, contract: str, out: str) -> None:
    """Price (last, best bid and ask) above, volume traded per record below."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    one = df[(df["market"] + df["instrument"]) == contract].set_index("time")
    if one.empty:
        raise SystemExit(f"plot_quotes: no quotes of {contract} in the recording")
    fig, (price, volume) = plt.subplots(2, 1, sharex=True, figsize=(8, 5),
                                       gridspec_kw={"height_ratios": (3, 1)})
    price.plot(one.index, one["last"], label="last", color="black", linewidth=1.2)
    price.plot(one.index, one["bid_price_1"], label="best bid", color="tab:green", linewidth=0.6)
    price.plot(one.index, one["ask_price_1"], label="best ask", color="tab:red", linewidth=0.6)
    price.set_ylabel("price")
    price.legend(loc="upper left", fontsize="small")
    price.set_title(f"{contract}: {len(one)} quotes")
    traded = one["volume"].diff().clip(lower=0).fillna(0)
    volume.bar(one.index, traded, width=0.5 / 86400, color="tab:blue")
    volume.set_ylabel("volume")
    volume.set_xlabel("arrival time (UTC)")
    fig.autofmt_xdate()
    fig.tight_layout()
    fig.savefig(out, dpi=80)
    plt.close(fig)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--prefix", required=True, help="the installed tree")
    ap.add_argument("--seconds", type=int, default=60, help="how long to record")
    ap.add_argument("--contract", default="Scu2409", help="market code and instrument id")
    ap.add_argument("--recording", help="plot this recording instead of making one")
    ap.add_argument("--out", default="quotes.png", help="the PNG written")
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.prefix, "lib", "python3", "dist-packages"))
    from vexa import recording

    with tempfile.TemporaryDirectory() as tmp:
        path = args.recording or os.path.join(tmp, "quotes.rec")
        if not args.recording:
            record(args.prefix, args.seconds, path)
        df = recording.load_pandas(path, levels=1)
    plot(df, args.contract, args.out)
    print(f"plot_quotes: {len(df)} quotes read, {args.contract} drawn into {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
