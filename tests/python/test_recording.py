"""vexa.recording on recordings `vexa quote record` made of the simulator: every record and
frame, the quote rows against `vexa quote dump`, typed columns, and damaged or cut files."""

from __future__ import annotations

import re

import numpy as np
import pytest

from conftest import INSTRUMENTS, tool
from vexa import recording


def dumped_items(path) -> list:
    """(pool key, time HHMMSS) of every quote item `vexa quote dump` shows, in file order."""
    r = tool("quote", "dump", str(path))
    assert r.returncode == 0, r.stderr
    return [(m.group(1), int(m.group(2)))
            for m in re.finditer(r"^\s+(\S+)\s+masks \S+\s+depth .*?time (\d{6})\.", r.stdout.decode(), re.M)]


def test_rows_match_the_items_of_the_dump(rec_file) -> None:
    rows = recording_load(rec_file)
    items = dumped_items(rec_file)
    assert len(rows) == len(items) > 0
    keys = [(m.decode() + i.decode(), int(t)) for m, i, t in zip(rows["market"], rows["instrument"], rows["update_time"])]
    assert keys == items
    assert set(k for k, _ in keys) == set(INSTRUMENTS.split(","))
    assert np.all(np.diff(rows["time"].astype("int64")) >= 0)


def recording_load(path) -> np.ndarray:
    rows = recording.load(path)
    assert rows.dtype == recording.row_dtype()
    return rows


def test_rows_are_whole_records_with_typed_columns(rec_file) -> None:
    rows = recording.load(rec_file)
    assert rows["time"].dtype == np.dtype("M8[us]") and rows["exchange_time"].dtype == np.dtype("M8[ms]")
    assert rows["bid_price"].shape == (len(rows), 10) and rows["ask_volume"].dtype == np.int32
    # Later pushes carry only changed fields: the pool keeps the rest, so every row is whole.
    for name in ("open", "last", "upper_limit", "lower_limit", "pre_settlement"):
        assert np.all(rows[name] > 0), name
    assert np.all(rows["bid_price"][:, 0] < rows["ask_price"][:, 0])
    assert np.all(rows["low"] <= rows["last"]) and np.all(rows["last"] <= rows["high"])
    assert np.all(rows["trading_day"] > 20000000)


def test_iteration_gives_the_same_rows_as_load(rec_file) -> None:
    with recording.Recording(rec_file) as rec:
        assert rec.version == 1 and rec.subscriptions == INSTRUMENTS and rec.server.startswith("127.0.0.1:")
        records = list(rec.records())
        assert not rec.truncated
    kinds = [r.kind_name for r in records]
    assert kinds[0] == "connected" and kinds[-1] == "end" and "frame" in kinds
    assert records[1].code == 170  # the login reply
    with recording.Recording(rec_file) as rec:
        parts = list(rec.quotes())
    assert np.array_equal(np.concatenate(parts), recording.load(rec_file))


def test_dataframe(rec_file) -> None:
    pd = pytest.importorskip("pandas")
    df = recording.load_pandas(rec_file, levels=5)
    rows = recording.load(rec_file)
    assert len(df) == len(rows)
    assert df["time"].dtype.kind == "M" and df["last"].dtype == np.float64
    assert df["instrument"].map(type).eq(str).all()
    assert "bid_price_5" in df and "bid_price_6" not in df
    assert df["ask_volume_1"].tolist() == rows["ask_volume"][:, 0].tolist()
    last = df.groupby(df["market"] + df["instrument"])["volume"].last()
    assert sorted(last.index) == sorted(INSTRUMENTS.split(","))


def test_a_cut_file_reads_up_to_its_last_whole_record(rec_file, tmp_path) -> None:
    data = rec_file.read_bytes()
    cut = tmp_path / "cut.rec"
    cut.write_bytes(data[: len(data) * 2 // 3])
    rows = recording.load(cut)
    full = recording.load(rec_file)
    assert 0 < len(rows) < len(full)
    assert np.array_equal(rows, full[: len(rows)])
    with recording.Recording(cut) as rec:
        list(rec.records())
        assert rec.truncated


@pytest.mark.parametrize("damage", ["magic", "version", "length"])
def test_damaged_files_raise(rec_file, tmp_path, damage: str) -> None:
    data = bytearray(rec_file.read_bytes())
    if damage == "magic":
        data[1] = ord("X")
    elif damage == "version":
        data[8] = 99
    else:
        # The first record's payload length far beyond the format's limit.
        head = int.from_bytes(data[12:16], "little")
        data[head + 9: head + 13] = (0x7FFFFFFF).to_bytes(4, "little")
    bad = tmp_path / "bad.rec"
    bad.write_bytes(bytes(data))
    with pytest.raises(recording.RecordingError):
        recording.load(bad)
    with pytest.raises((recording.RecordingError, FileNotFoundError, ValueError)):
        with recording.Recording(bad) as rec:
            list(rec.records())


def test_missing_file_raises() -> None:
    with pytest.raises(recording.RecordingError):
        recording.load("/nonexistent/none.rec")
