"""Fixtures: the installed tree, the quote simulator, recordings, and `vexa serve` with the
sample program over an SQLite queue. Every process started is stopped again."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import time
from pathlib import Path
from typing import Callable, Iterator, List

import pytest


def prefix() -> Path:
    return Path(os.environ["VEXA_TEST_PREFIX"])


def tool(*args: str, **kw) -> subprocess.CompletedProcess:
    """Runs the installed `vexa` to its end (60 s at most)."""
    return subprocess.run([str(prefix() / "bin" / "vexa"), *args], capture_output=True, timeout=60, **kw)


def wait_for(check: Callable[[], bool], seconds: float = 15.0) -> bool:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.05)
    return False


class Server:
    """A process started in the background; its output goes to a file."""

    def __init__(self, args: List[str], log: Path, env=None) -> None:
        self.log = log
        self._file = open(log, "wb")
        self.proc = subprocess.Popen(args, stdout=self._file, stderr=subprocess.STDOUT, env=env)

    def output(self) -> str:
        return self.log.read_text(errors="replace")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._file.close()


@pytest.fixture(scope="session")
def quotesim(tmp_path_factory) -> Iterator[int]:
    """The quote simulator on a free port of 127.0.0.1 (its port), pushing 20 frames a second."""
    log = tmp_path_factory.mktemp("quotesim") / "quotesim.log"
    sim = Server([str(prefix() / "bin" / "vexa-quotesim"), "--port", "0", "--rate", "20", "--seconds", "300"], log)
    try:
        assert wait_for(lambda: "listening on" in sim.output()), sim.output()
        yield int(re.search(r"listening on [\d.]+:(\d+)", sim.output()).group(1))
    finally:
        sim.stop()


INSTRUMENTS = "Scu2409,Sal2409,Szn2410"


def record(port: int, out: Path, seconds: int = 2) -> Path:
    r = tool("quote", "record", "--port", str(port), "--seconds", str(seconds), "--out", str(out), INSTRUMENTS)
    assert r.returncode == 0, r.stderr.decode()
    return out


@pytest.fixture(scope="session")
def rec_file(quotesim, tmp_path_factory) -> Path:
    """A recording of about two seconds of the simulator's pushes for three instruments."""
    return record(quotesim, tmp_path_factory.mktemp("rec") / "quotes.rec")


@pytest.fixture(scope="session")
def served(tmp_path_factory) -> Iterator[dict]:
    """`vexa serve` running the sample program's ACCTQRY and ACCTINFO on an SQLite queue; the
    queue manager, queues and environment to call it with."""
    work = tmp_path_factory.mktemp("serve")
    ini = work / "omramq.ini"
    ini.write_text("[QMgr]\nQMgrName=PYQM\nDataFile=queues.db\n")
    env = dict(os.environ, OMRAMQ_CONFIG=str(ini))
    os.environ["OMRAMQ_CONFIG"] = str(ini)  # the client library in this process reads it too
    lib = prefix() / "lib" / "vexa" / "libvexa_sample.so"
    cwa = f"pytest-{os.getpid()}"
    args = [str(prefix() / "bin" / "vexa"), "serve", "PYQM", "PY.REQ", "PY.ANS", "--idle", "0", "--cwa", cwa]
    for service in ("ACCTQRY", "ACCTINFO"):
        args += ["--program", f"{service}={lib}:{service}"]
    server = Server(args, work / "serve.log", env=env)
    try:
        assert wait_for(lambda: "serving " in server.output()), server.output()
        yield {"qmgr": "PYQM", "request_queue": "PY.REQ", "answer_queue": "PY.ANS", "env": env}
    finally:
        server.stop()
        tool("host", "remove-cwa", "--cwa", cwa, env=env)
