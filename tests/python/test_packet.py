"""vexa.packet against `vexa packet`: packets the tool wrote are read back (whole and in pieces
in any order), packets the package built are read by the tool, and refusals carry the code."""

from __future__ import annotations

import json
import random

import pytest

from conftest import tool
from vexa import packet

ROWS = [["1", "first"], ["2", "second, with a comma"], ["3", "a & b = 100%"]]
MEMO = "rent, March & April = 100%"


@pytest.fixture
def rows_csv(tmp_path):
    path = tmp_path / "rows.csv"
    path.write_text("id,memo\n" + "".join(f'{i},"{m}"\n' for i, m in ROWS))
    return path


def test_reads_what_the_tool_wrote(tmp_path, rows_csv) -> None:
    out = tmp_path / "req.pkt"
    r = tool("packet", "encode", "-o", str(out), "--service", "ACCTQRY", "acct=1001", f"memo={MEMO}",
             "--csv", str(rows_csv), "--table", "history")
    assert r.returncode == 0, r.stderr
    with packet.parse(out.read_bytes()) as p:
        assert p.service == "ACCTQRY"
        assert p.fields == {"acct": "1001", "memo": MEMO}
        assert p.tables == [packet.Table("history", ["id", "memo"], ROWS)]


@pytest.mark.parametrize("mode", [4, 8])
def test_pieces_of_the_tool_join_in_any_order(tmp_path, rows_csv, mode: int) -> None:
    big = "".join(random.Random(mode).choice("abc&=,%") for _ in range(3 * 8054))
    out = tmp_path / "big.pkt"
    r = tool("packet", "encode", "-o", str(out), "--pieces", str(mode), f"big={big}", "--csv", str(rows_csv))
    assert r.returncode == 0, r.stderr
    pieces = [f.read_bytes() for f in sorted(tmp_path.glob("big.pkt.*"))]
    assert len(pieces) >= 3
    random.Random(1).shuffle(pieces)
    with packet.parse(pieces) as p:
        assert p.fields["big"] == big
        assert p.tables[0].rows == ROWS


def decode_json(tmp_path, files):
    r = tool("packet", "decode", "--json", *map(str, files))
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_the_tool_reads_what_the_package_built(tmp_path) -> None:
    tables = [packet.Table("balances", ["currency", "balance"], [["CNY", "1250.00"], ["USD", "31,0"]]),
              packet.Table("empty", ["x"], [])]
    data = packet.build({"acct": 1001, "memo": MEMO}, tables, service="ACCTQRY", username="teller1")
    (tmp_path / "p.pkt").write_bytes(data)
    doc = decode_json(tmp_path, [tmp_path / "p.pkt"])
    assert doc["header"]["service"] == "ACCTQRY" and doc["header"]["user"] == "teller1"
    fields = {f["name"]: f["value"] for f in doc["fields"]}
    assert fields["acct"] == "1001" and fields["memo"] == MEMO
    assert doc["tables"][0]["rows"] == [["CNY", "1250.00"], ["USD", "31,0"]]
    assert [t["name"] for t in doc["tables"]] == ["balances", "empty"]


def test_pieces_built_here_are_read_by_the_tool(tmp_path) -> None:
    big = "z&" * 6000
    pieces = packet.build_pieces({"big": big}, size_mode=4)
    assert len(pieces) >= 4 and all(len(p) <= 126 + 3958 for p in pieces)
    files = []
    for i, p in enumerate(pieces):
        files.append(tmp_path / f"p.{i:03d}")
        files[-1].write_bytes(p)
    doc = decode_json(tmp_path, files)
    assert doc["pieces"] == len(pieces)
    assert {f["name"]: f["value"] for f in doc["fields"]}["big"] == big
    assert packet.join(list(reversed(pieces))) == packet.join(pieces)


def test_binary_fields_and_dataframes() -> None:
    pd = pytest.importorskip("pandas")
    df = pd.DataFrame({"id": [1, 2], "memo": ["a,b", "c&d"]})
    with packet.parse(packet.build({"blob": bytes(range(256))}, [df])) as p:
        assert p.fields["blob"] == bytes(range(256))
        back = p.to_pandas()[0]
        assert list(back.columns) == ["id", "memo"] and back["memo"].tolist() == ["a,b", "c&d"]


@pytest.mark.parametrize("data", [b"", b"short", b"x" * 125])
def test_refused_packets_raise_with_the_code(data: bytes) -> None:
    with pytest.raises(packet.PacketError) as e:
        packet.parse(data)
    assert e.value.code == 1


def test_row_of_the_wrong_width_is_refused() -> None:
    with pytest.raises(ValueError):
        packet.build({}, [packet.Table("t", ["a", "b"], [["1"]])])
