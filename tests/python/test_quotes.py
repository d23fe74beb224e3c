"""vexa.quotes against the real simulator: log in, subscribe, iterate quotes through the bounded
buffer, the callback form, local queries, and a refused login.

The library holds one client per process for the life of the process, so the tests share one
connected client, and the cases that need a client of their own run in a child interpreter."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import threading
import time

import pytest

from vexa.quotes import QuoteClient


@pytest.fixture(scope="module")
def client(quotesim):
    with QuoteClient("127.0.0.1", quotesim, timeout=5) as c:
        c.subscribe("Scu2409,Sal2409")
        yield c


def test_quotes_of_the_subscribed_instruments(client, quotesim) -> None:
    assert client.state == 0 and client.address.endswith(f":{quotesim}")
    got = list(client.quotes(limit=20, timeout=10))
    assert len(got) == 20
    assert {q.key for q in got} == {"Scu2409", "Sal2409"}
    for q in got:
        assert q.low <= q.last <= q.high and q.bids[0][0] < q.asks[0][0] and q.trading_day > 20000000
    assert [q.key for q in client.query("Scu2409,Sxx9999")] == ["Scu2409"]


def test_callback_form(client) -> None:
    seen = []
    done = threading.Event()

    def on_quote(q):
        seen.append(q.key)
        if len(seen) >= 5:
            done.set()

    client.on_quote(on_quote)
    try:
        assert done.wait(10)
    finally:
        client.on_quote(None)
    assert set(seen) <= {"Scu2409", "Sal2409"}
    assert next(client.quotes(timeout=5)).key in ("Scu2409", "Sal2409")


def test_quotes_ends_after_its_quiet_time(client) -> None:
    client.unsubscribe("Scu2409,Sal2409")
    try:
        time.sleep(0.5)
        list(client.quotes(timeout=0.1))  # what was still on its way
        start = time.monotonic()
        assert list(client.quotes(timeout=0.5)) == []
        assert time.monotonic() - start < 5
    finally:
        client.subscribe("Scu2409,Sal2409")


def run_child(code: str) -> str:
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout.decode()


def test_a_slow_reader_keeps_only_the_newest(quotesim) -> None:
    out = run_child(f"""
        import time
        from vexa.quotes import QuoteClient
        with QuoteClient("127.0.0.1", {quotesim}, timeout=5, buffer=2) as c:
            c.subscribe("Szn2410")
            time.sleep(1.5)  # about 30 deliveries into a buffer of 2
            print(c._buffer.qsize(), c.dropped, next(c.quotes(timeout=5)).key)
    """)
    size, dropped, key = out.split()[-3:]
    assert int(size) <= 2 and int(dropped) > 10 and key == "Szn2410"


def test_refused_login_raises() -> None:
    out = run_child("""
        import socket
        from vexa.quotes import QuoteClient, QuoteError
        with socket.socket() as s:  # a port nobody listens on
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            QuoteClient("127.0.0.1", port, timeout=2, retries=0).connect()
            print("connected")
        except QuoteError as e:
            print("refused", e)
    """)
    assert "refused" in out
