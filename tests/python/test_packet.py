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


# Comm areas the fields are read from in one pass (True) or left to the reading field by field
# (False); either way the dict must be the one that reading gives, in the same order, or the
# same error.
COMM_AREAS = [
    ("_CA=2.3&acct=1001&memo=a@26b@3Dc 100@25 @40x&acct=2002&_RC=1", True),  # escapes, a repeated name
    ("_CA=2.3&_ERRNO=5&_ERRMSG=bad@3D&_RS_1=t;1;x;1&_1=1&_EORS_1=1&_RC=1", True),  # own fields left out
    ("_CA=2.3&blob=_BASE64_blob&_BASE64_blob=AAE@3D&_RC=1", True),  # a binary field
    ("_CA=2.3&blob=_BASE64_blob&_RC=1", True),  # its bytes missing: the library's code
    ("_CA=2.3&a=\xff\xfe&b=&c=1", True),  # bytes that are not UTF-8, an empty value, the last field
    ("x=1&x=2&y=3", True),  # no header field of its own
    ("_CA=2.3&" + "n" * 100 + "=v&" + "m" * 256 + "=w&a=1&_RC=1", True),  # longest name read, one left out
    ("_CA=2.3&" + "n" * 101 + "=v&a=1&_RC=1", False),  # a name the library does not look up
    ("_CA=2.3&&a=1&_RC=1", False),  # an empty name reads the whole text
    ("_CA=2.3&novalue&a=1&_RC=1", False),  # a field without '='
    ("_CA=2.3&a@40b=1&c=2&_RC=1", False),  # an escaped name
    ("_CA=2.3&a=1&_ENDIAN=0&b=2&_RC=1", False),  # the marker that shifts the index
]


@pytest.mark.parametrize("text,one_pass", COMM_AREAS)
def test_fields_read_in_one_pass_are_those_read_one_by_one(text: str, one_pass: bool) -> None:
    def read(fn):
        try:
            value = fn()
            return value, list(value)
        except packet.PacketError as e:
            return e.function, e.code

    with packet.Packet() as p:
        p.set_comm_area(text.encode("latin-1"))
        assert (packet._packet.fields(p._addr) is not None) == one_pass
        assert read(lambda: p.fields) == read(p._fields_by_index)


def test_a_closed_packet_is_refused() -> None:
    p = packet.parse(packet.build({"a": 1}))
    p.close()
    for read in (lambda: p.fields, lambda: p.tables):
        with pytest.raises(TypeError):
            read()
