"""vexa.quotes against the real simulator: log in, subscribe, iterate quotes through the bounded
buffer, the callback form, local queries, a refused login, and quotes through a SOCKS5 proxy.

The library holds one client per process for the life of the process, so the tests share one
connected client, and the cases that need a client of their own run in a child interpreter."""

from __future__ import annotations

import dataclasses
import random
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import Server, wait_for
from vexa import _quotes
from vexa.quotes import RECORD_SIZE, Quote, QuoteClient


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


def test_ctrl_c_ends_a_waiting_iteration(quotesim) -> None:
    code = f"""
        from vexa.quotes import QuoteClient
        with QuoteClient("127.0.0.1", {quotesim}, timeout=5) as client:
            print("waiting", flush=True)
            try:
                for q in client.quotes():  # nothing subscribed: waits without end
                    pass
            except KeyboardInterrupt:
                print("interrupted", client.state, flush=True)
    """
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE, text=True)
    try:
        assert any(line.startswith("waiting") for line in child.stdout)
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=10)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0 and "interrupted 0" in out


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port: int) -> bool:
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


@pytest.fixture
def socks5(tmp_path):
    """microsocks on a free port of 127.0.0.1 asking for user quser, password qpass."""
    binary = shutil.which("microsocks")
    if binary is None:
        pytest.skip("microsocks is not installed")
    port = free_port()
    proxy = Server([binary, "-i", "127.0.0.1", "-p", str(port), "-u", "quser", "-P", "qpass"],
                   tmp_path / "microsocks.log")
    try:
        assert wait_for(lambda: accepts(port), 10), proxy.output()
        yield port, proxy
    finally:
        proxy.stop()


@pytest.mark.parametrize("password,expect", [("qpass", "quotes"), ("wrong", "refused")])
def test_quotes_through_a_socks5_proxy(quotesim, socks5, password: str, expect: str) -> None:
    port, proxy = socks5
    out = run_child(f"""
        from vexa.quotes import QuoteClient, QuoteError
        client = QuoteClient("127.0.0.1", {quotesim}, timeout=5, retries=0, proxy=("socks5", "127.0.0.1", {port}),
                             proxy_user="quser", proxy_password="{password}")
        try:
            with client:
                client.subscribe("Scu2409,Sal2409")
                keys = sorted({{q.key for q in client.quotes(limit=20, timeout=10)}})
                print("quotes", client.state, client.address, ",".join(keys))
        except QuoteError:
            print("refused")
    """)
    last = out.strip().splitlines()[-1]
    if expect == "quotes":
        assert last == f"quotes 0 127.0.0.1:{quotesim} Sal2409,Scu2409"
        assert f"connected to 127.0.0.1:{quotesim}" in proxy.output()  # the way went through the proxy
    else:
        assert last == "refused" and "connected to" not in proxy.output()


def records(count: int, seed: int) -> bytes:
    """Quote records of random bytes: any text, any number, NaNs included."""
    return random.Random(seed).randbytes(count * RECORD_SIZE)


def test_records_become_the_quotes_from_bytes_gives() -> None:
    data = records(16, 1) + records(1, 2)[:100]  # a part record at the end is not a quote
    made = _quotes.Buffer(4, Quote).make(data)
    expected = [Quote.from_bytes(data, i * RECORD_SIZE) for i in range(16)]
    assert [repr(q) for q in made] == [repr(q) for q in expected]  # repr: NaN equals itself
    assert all(type(q) is Quote for q in made) and made[0].key == expected[0].key
    with pytest.raises(dataclasses.FrozenInstanceError):
        made[0].last = 1.0


def test_the_buffer_keeps_the_newest_deliveries_and_wakes_a_waiting_reader() -> None:
    buf = _quotes.Buffer(2, Quote)
    deliveries = [records(n, seed) for seed, n in enumerate((1, 2, 3, 1))]
    for d in deliveries:
        buf.put(d)
    assert buf.qsize() == 2 and buf.dropped == 2
    assert [repr(q) for q in buf.take(0, 1)] == [repr(q) for q in buf.make(deliveries[2])]  # whole deliveries
    assert len(buf.take(0, 100)) == 1 and buf.take(0, 100) == []
    got = []
    reader = threading.Thread(target=lambda: got.extend(buf.take(5, 1)))
    reader.start()
    time.sleep(0.1)  # the reader waits without the GIL, or this thread would not get on
    buf.put(deliveries[0])
    reader.join(10)
    assert not reader.is_alive() and [q.key for q in got] == [q.key for q in buf.make(deliveries[0])]
