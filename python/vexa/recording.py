"""Quote recordings made by ``vexa quote record``: frames, events and quote records.

A recording holds every frame a quote server sent (still compressed) with its arrival time, and
the connection events around them. Quote pushes carry only what changed; they are applied in
order to a quote pool as the client library does, so each pushed item becomes the instrument's
whole ten-level record: one row.

    >>> from vexa import recording
    >>> rows = recording.load("day.rec")            # numpy structured array, one row per record
    >>> df = recording.load_pandas("day.rec")       # the same as a pandas DataFrame
    >>> with recording.Recording("day.rec") as rec:
    ...     for frame in rec.frames():
    ...         print(frame.time, frame.code, len(frame.data))

Reading is done in C++ (module ``vexa._recording``). A damaged file raises
:class:`RecordingError`; a file cut short (a killed recorder) reads up to its last whole record
and sets ``truncated``.
"""

from __future__ import annotations

import datetime as _dt
import struct
from dataclasses import dataclass
from typing import Any, Iterator, Optional

import numpy as np

from . import _recording

RecordingError = _recording.RecordingError

FRAME, CONNECTED, LOST, END = 1, 2, 3, 4
KIND_NAMES = {FRAME: "frame", CONNECTED: "connected", LOST: "lost", END: "end"}
QUOTE_PUSH = 0x12345
LEVELS = 10


def row_dtype() -> np.dtype:
    """The dtype of a quote row: ``time`` (arrival, datetime64[us] UTC), ``exchange_time``
    (trading day with update time, datetime64[ms]), ``market``, ``instrument``, prices as
    float64, interests and times as int32, ``bid_price``/``ask_price`` (10 levels, float64),
    ``bid_volume``/``ask_volume`` (10 levels, int32), ``frame`` (the frame's index)."""
    return _recording.row_dtype()


@dataclass(frozen=True)
class Record:
    """One record of a recording: a frame as received or a connection event."""

    kind: int
    time: np.datetime64  # arrival, microseconds, UTC
    data: bytes

    @property
    def kind_name(self) -> str:
        """``frame``, ``connected``, ``lost`` or ``end``."""
        return KIND_NAMES.get(self.kind, str(self.kind))

    @property
    def code(self) -> Optional[int]:
        """A frame's function code (None for events)."""
        if self.kind != FRAME or len(self.data) < 19:
            return None
        big = self.data[1] == 1
        return struct.unpack(">i" if big else "<i", self.data[7:11])[0]

    @property
    def text(self) -> str:
        """An event's text."""
        return self.data.decode("utf-8", errors="replace")


class Recording:
    """A recording opened for reading, record by record."""

    def __init__(self, path: str) -> None:
        self.path = str(path)
        self._reader = _recording.Reader(self.path)

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        """Closes the file."""
        self._reader = None

    @property
    def version(self) -> int:
        """The format version."""
        return self._reader.version

    @property
    def start(self) -> _dt.datetime:
        """When recording started (UTC)."""
        epoch = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
        return epoch + _dt.timedelta(microseconds=self._reader.start_us)

    @property
    def server(self) -> str:
        """The server recorded, ``host:port``."""
        return self._reader.server.decode("utf-8", errors="replace")

    @property
    def subscriptions(self) -> str:
        """The instrument list as the recorder was given it."""
        return self._reader.subscriptions.decode("utf-8", errors="replace")

    @property
    def truncated(self) -> bool:
        """True once reading met the end of a file cut inside a record."""
        return self._reader.truncated

    def __iter__(self) -> Iterator[Record]:
        return self.records()

    def records(self) -> Iterator[Record]:
        """Every record, frames and events, in file order."""
        while True:
            item = self._reader.next()
            if item is None:
                return
            kind, time_us, data = item
            yield Record(kind, np.datetime64(time_us, "us"), data)

    def frames(self) -> Iterator[Record]:
        """The frame records only."""
        return (r for r in self.records() if r.kind == FRAME)

    def quotes(self) -> Iterator[np.ndarray]:
        """For every quote push frame, its quote records as an array of rows (row_dtype)."""
        for r in self.frames():
            if r.code == QUOTE_PUSH:
                yield self._reader.quotes(r.data, int(r.time.astype("int64")))

    def quote_rows(self) -> Iterator[np.void]:
        """Every quote record, one row at a time."""
        for rows in self.quotes():
            yield from rows


def load(path: str) -> np.ndarray:
    """Every quote record of the recording as one structured array (see row_dtype)."""
    rows, _frames, _truncated = _recording.load(str(path))
    return rows


def to_pandas(rows: np.ndarray, levels: int = LEVELS) -> Any:
    """Rows of :func:`load` as a DataFrame: texts as str, the first ``levels`` book levels as
    columns ``bid_price_1``, ``bid_volume_1``, ... ``ask_volume_<levels>``."""
    try:
        import pandas as pd
    except ImportError as e:
        raise ImportError("vexa.recording: a DataFrame needs pandas (Debian: python3-pandas)") from e
    columns: dict = {}
    for name in rows.dtype.names:
        col = rows[name]
        if col.ndim == 2:
            continue
        if col.dtype.kind == "S":
            col = np.char.decode(col, "utf-8", errors="replace").astype(object)
        columns[name] = col
    for side in ("bid", "ask"):
        for i in range(min(levels, LEVELS)):
            columns[f"{side}_price_{i + 1}"] = rows[f"{side}_price"][:, i]
            columns[f"{side}_volume_{i + 1}"] = rows[f"{side}_volume"][:, i]
    return pd.DataFrame(columns)


def load_pandas(path: str, levels: int = LEVELS) -> Any:
    """Every quote record of the recording as a pandas DataFrame (see :func:`to_pandas`)."""
    return to_pandas(load(path), levels)
