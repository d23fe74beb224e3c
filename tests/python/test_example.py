"""examples/python/plot_quotes.py as a user runs it: records the simulator for a few seconds and
writes a PNG of one contract; and `python -m vexa` names the libraries it loaded."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

from conftest import prefix

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "python" / "plot_quotes.py"


def test_plot_quotes_draws_a_png(tmp_path) -> None:
    out = tmp_path / "quotes.png"
    r = subprocess.run([sys.executable, str(EXAMPLE), "--prefix", str(prefix()), "--seconds", "3", "--contract",
                        "Sal2409", "--out", str(out)], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and out.stat().st_size > 5000
    assert b"Sal2409 drawn" in r.stdout


def test_main_names_the_loaded_libraries() -> None:
    r = subprocess.run([sys.executable, "-m", "vexa"], capture_output=True, timeout=60, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    lib = str((prefix() / "lib").resolve())
    for name in ("zqcrypt", "packetop", "vexacall", "luvocli"):
        line = next(x for x in r.stdout.splitlines() if f"lib{name} " in x)
        assert "1.0.0" in line and lib in line
