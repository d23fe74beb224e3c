"""A futures quote client over libluvocli.

    >>> from vexa.quotes import QuoteClient
    >>> with QuoteClient("127.0.0.1", 7000) as client:
    ...     client.subscribe("Scu2409,Sal2409")
    ...     for q in client.quotes(limit=10, timeout=5):
    ...         print(q.key, q.last, q.volume)

The library keeps one client per process, so one QuoteClient may be connected at a time.
Quotes arrive on the library's own thread; :meth:`QuoteClient.quotes` hands them over through a
bounded buffer (``buffer`` deliveries; when Python falls behind the oldest are dropped and
counted in ``dropped``), waits with the GIL released and stops cleanly on Ctrl-C. The buffer is
filled in C++ (module ``vexa._quotes``) without the GIL, so the library's thread never waits for
Python, and each wait takes every delivery buffered at once.
:meth:`QuoteClient.on_quote` sets a callback instead, called on the library's thread.
"""

from __future__ import annotations

import atexit
import collections
import re
import struct
import time
from dataclasses import dataclass
from typing import Any, Callable, Deque, Iterator, List, Optional, Tuple

from . import _lib, _quotes

_CDEF = """
typedef int (*LuvoOnErr)(int code, const char* text, void* user);
typedef int (*LuvoOnRecv)(const char* data, int count, void* user);
int InitComm(void);
int ExitComm(void);
int SetLinkParam(char kind, const char* host, int port);
int AddLinkParam(char kind, const char* host, int port);
int SetProxyParam(char kind, const char* host, int port, const char* user, const char* password);
int SetLogInfo(const char* user, const char* password);
int SetLogTimeOut(unsigned seconds);
void SetFailTryCount(int count);
int SetOnErr(LuvoOnErr callback, void* user);
int SetOnFtmdRecv(LuvoOnRecv callback, void* user);
int IsConneced(void);
const char* GetConnAddr(void);
int AddSubScribe(const char* ids);
int DelSubScribe(const char* ids);
int ReSubScribe(const char* ids);
int SearchInstrId(const char* list, void* out);
"""

_lc = _lib.load("luvocli", _CDEF)
_ffi = _lib.ffi

PROXY_KINDS = {"none": 0, "socks4": 1, "socks5": 2, "http": 3}
RECORD_SIZE = 447
# tagInfoQuot, packed: market, id, extra text, ten doubles, ten bid and ten ask levels, ...
_RECORD = struct.Struct("<c33s33s10d" + "di" * 20 + "ciidddciih16s")
_IDS = re.compile(r"[0-9a-zA-Z*&/]+")
assert _RECORD.size == RECORD_SIZE == _quotes.RECORD_SIZE
_TAKE = 256  # quotes taken from the buffer at a time (whole deliveries)
_RECEIVER = _ffi.cast("LuvoOnRecv", _quotes.receiver())
# The buffer last given to the library, kept alive past its client's close in case the library's
# thread, which close waits for only so long, delivers once more.
_handed_over: Optional["_quotes.Buffer"] = None


class QuoteError(RuntimeError):
    """A call the library refused; ``messages`` holds its latest status messages."""

    def __init__(self, what: str, messages: List[Tuple[int, str]]) -> None:
        last = f": {messages[-1][1]} ({messages[-1][0]})" if messages else ""
        super().__init__(what + last)
        self.messages = messages


@dataclass(frozen=True)
class Quote:
    """One ten-level quote record of an instrument."""

    market: str
    instrument: str
    extra_text: str
    pre_extra_price: float
    open: float
    last: float
    high: float
    low: float
    volume: float
    turnover: float
    upper_limit: float
    lower_limit: float
    average: float
    bids: Tuple[Tuple[float, int], ...]  # (price, volume), best first
    asks: Tuple[Tuple[float, int], ...]
    pre_open_interest: int
    open_interest: int
    pre_settlement: float
    trading_day: int
    update_time: int  # HHMMSS
    update_millisec: int

    @property
    def key(self) -> str:
        """The pool key: market code and instrument id, e.g. ``Scu2409``."""
        return self.market + self.instrument

    @classmethod
    def from_bytes(cls, data: bytes, offset: int = 0) -> "Quote":
        """A quote from the library's 447-byte record."""
        v = _RECORD.unpack_from(data, offset)

        def text(b: bytes) -> str:
            return b.split(b"\0", 1)[0].decode("utf-8", errors="replace")

        levels = v[13:53]
        bids = tuple((levels[2 * i], levels[2 * i + 1]) for i in range(10))
        asks = tuple((levels[20 + 2 * i], levels[21 + 2 * i]) for i in range(10))
        return cls(v[0].decode("latin-1"), text(v[1]), text(v[2]), *v[3:13], bids, asks, v[54], v[55], v[57],
                   v[60], v[61], v[62])


class QuoteClient:
    """The process's quote client: connection, login, subscriptions, quotes and queries."""

    _active: Optional["QuoteClient"] = None

    def __init__(self, host: str, port: int, user: str = "", password: str = "", *,
                 proxy: Optional[Tuple[str, str, int]] = None, proxy_user: str = "", proxy_password: str = "",
                 timeout: int = 10, retries: int = 3, buffer: int = 1000, kind: int = 0) -> None:
        """``proxy``: (kind, host, port) with kind ``socks4``, ``socks5`` or ``http``.
        ``timeout``: login time-out and heartbeat in seconds; ``retries``: reconnect attempts
        (-1 without end); ``buffer``: deliveries kept for :meth:`quotes` at most."""
        self.host, self.port, self.user, self.password = host, port, user, password
        self.proxy, self.proxy_user, self.proxy_password = proxy, proxy_user, proxy_password
        self.timeout, self.retries, self.kind = timeout, retries, kind
        self._buffer = _quotes.Buffer(max(1, buffer), Quote)
        self._pending: Deque[Quote] = collections.deque()  # taken from the buffer, not yet yielded
        self._callback: Optional[Callable[[Quote], Any]] = None
        self.messages: Deque[Tuple[int, str]] = collections.deque(maxlen=100)
        self._on_recv = _ffi.callback("int(const char*, int, void*)", self._received, onerror=self._failed)
        self._on_err = _ffi.callback("int(int, const char*, void*)", self._status, onerror=self._failed)
        self.connected = False

    @property
    def dropped(self) -> int:
        """Deliveries lost because the buffer was full."""
        return self._buffer.dropped

    # ---- the library's thread ----
    def _received(self, data: Any, count: int, user: Any) -> int:
        # Only while a callback is set: otherwise the library delivers into the buffer directly.
        if data == _ffi.NULL or count <= 0:
            return 0
        chunk = _ffi.buffer(data, count * RECORD_SIZE)[:]
        cb = self._callback
        if cb is None:  # the callback was taken away during this delivery
            self._buffer.put(chunk)
            return 0
        for q in self._buffer.make(chunk):
            cb(q)
        return 0

    def _route(self) -> None:
        # Deliveries go to the Python callback when one is set, else into the buffer.
        global _handed_over
        if self._callback is not None:
            _lc.SetOnFtmdRecv(self._on_recv, _ffi.NULL)
        else:
            _handed_over = self._buffer
            _lc.SetOnFtmdRecv(_RECEIVER, _ffi.cast("void*", self._buffer.address))

    def _status(self, code: int, text: Any, user: Any) -> int:
        raw = _ffi.string(text) if text != _ffi.NULL else b""
        try:
            message = raw.decode("utf-8")
        except UnicodeDecodeError:  # the library keeps some texts in GBK
            message = raw.decode("gbk", errors="replace")
        self.messages.append((code, message))
        return 0

    def _failed(self, exc_type: Any, exc: Any, tb: Any) -> int:
        self.messages.append((-1, f"callback raised {exc_type.__name__}: {exc}"))
        return 0

    # ---- connection ----
    def connect(self) -> "QuoteClient":
        """Connects and logs in (blocks up to the time-out); QuoteError when it fails."""
        if QuoteClient._active is not None and QuoteClient._active is not self:
            raise QuoteError("another QuoteClient of this process is connected", [])
        _lc.SetLinkParam(bytes([self.kind]), self.host.encode(), int(self.port))
        if self.proxy:
            kind, phost, pport = self.proxy
            _lc.SetProxyParam(bytes([PROXY_KINDS[kind]]), phost.encode(), int(pport), self.proxy_user.encode(),
                              self.proxy_password.encode())
        else:
            _lc.SetProxyParam(b"\0", b"", 0, b"", b"")
        _lc.SetLogInfo(self.user.encode(), self.password.encode())
        _lc.SetLogTimeOut(int(self.timeout))
        _lc.SetFailTryCount(int(self.retries))
        _lc.SetOnErr(self._on_err, _ffi.NULL)
        self._route()
        QuoteClient._active = self
        if _lc.InitComm() != 0:
            self.close()
            raise QuoteError(f"cannot log in to {self.host}:{self.port}", list(self.messages))
        self.connected = True
        return self

    def close(self) -> None:
        """Stops the library's thread and forgets the callbacks."""
        if QuoteClient._active is self:
            _lc.ExitComm()
            _lc.SetOnFtmdRecv(_ffi.NULL, _ffi.NULL)
            _lc.SetOnErr(_ffi.NULL, _ffi.NULL)
            QuoteClient._active = None
        self.connected = False

    def __enter__(self) -> "QuoteClient":
        return self.connect() if not self.connected else self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    @property
    def state(self) -> int:
        """0 connected, -1 not connected, 1 reconnecting."""
        return _lc.IsConneced()

    @property
    def address(self) -> str:
        """``host:port`` of the server in use."""
        return _ffi.string(_lc.GetConnAddr()).decode()

    # ---- subscriptions and quotes ----
    def subscribe(self, ids: str) -> None:
        """Adds instruments (pool keys such as ``Scu2409``, separated by commas or spaces)."""
        if _lc.AddSubScribe(ids.encode()) != 0:
            raise QuoteError("subscribe refused", list(self.messages))

    def unsubscribe(self, ids: str) -> None:
        """Removes instruments."""
        if _lc.DelSubScribe(ids.encode()) != 0:
            raise QuoteError("unsubscribe refused", list(self.messages))

    def resubscribe(self, ids: str) -> None:
        """Replaces the subscription list."""
        if _lc.ReSubScribe(ids.encode()) != 0:
            raise QuoteError("resubscribe refused", list(self.messages))

    def on_quote(self, callback: Optional[Callable[[Quote], Any]]) -> None:
        """Calls ``callback(quote)`` on the library's thread for every quote (None: buffer them
        for :meth:`quotes` again). It must return quickly: the next quotes wait for it."""
        self._callback = callback
        if QuoteClient._active is self:
            self._route()

    def quotes(self, timeout: Optional[float] = None, limit: Optional[int] = None) -> Iterator[Quote]:
        """Quotes as they arrive: ends after ``limit`` quotes, or when none came for ``timeout``
        seconds (None: waits without end; Ctrl-C ends it)."""
        n = 0
        deadline = None if timeout is None else time.monotonic() + timeout
        pending = self._pending
        while limit is None or n < limit:
            if not pending:
                wait = 0.2 if deadline is None else min(0.2, deadline - time.monotonic())
                if wait <= 0:
                    return
                batch = self._buffer.take(wait, _TAKE)  # waits in slices, so Ctrl-C ends it
                if not batch:
                    continue
                pending.extend(batch)
                if timeout is not None:
                    deadline = time.monotonic() + timeout
            n += 1
            yield pending.popleft()

    def query(self, ids: str) -> List[Quote]:
        """The client's latest records of the instruments (a local lookup; absent ones left out)."""
        count = len(_IDS.findall(ids))
        out = _ffi.new("char[]", (count + 1) * RECORD_SIZE)
        if _lc.SearchInstrId(ids.encode(), out) != 0:
            raise QuoteError("query refused", list(self.messages))
        data = _ffi.buffer(out)[:]
        result = []
        for i in range(count):
            if data[i * RECORD_SIZE] == 0:
                break
            result.append(Quote.from_bytes(data, i * RECORD_SIZE))
        return result


@atexit.register
def _close_active() -> None:
    # The library's thread must not call into an interpreter that is shutting down.
    if QuoteClient._active is not None:
        QuoteClient._active.close()
