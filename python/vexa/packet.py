"""Building and parsing VEXA packets (libpacketop).

A packet is a 126-byte header and a comm area of ``name=value`` fields plus result sets. Build
one from a dict of fields and a list of tables, take its bytes whole or in pieces, and parse
bytes (or pieces, in any order) back into fields and tables::

    >>> from vexa import packet
    >>> data = packet.build({"acct": "1001", "amount": 250}, service="ACCTQRY",
    ...                     tables=[packet.Table("rows", ["id", "memo"], [["1", "first"]])])
    >>> p = packet.parse(data)
    >>> p.fields["acct"], p.service, p.tables[0].rows
    ('1001', 'ACCTQRY', [['1', 'first']])

A call the library refuses raises :class:`PacketError` carrying its code.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Union

from . import _lib, _packet

HEAD_SIZE = 126

# Header fields by name: the library's system-parameter ids.
PARAMS = {
    "original_node": 0, "adapter_address": 1, "connection_id": 2, "serial": 3, "username": 4,
    "package_type": 5, "service": 6, "reserved": 7, "dest_node": 8, "version": 9,
    "package_type_extend": 10, "password": 11, "send_node": 12, "return_code": 13, "size_mode": 14,
}

_CDEF = """
int VEXAOP_Init(void** hVEXAOp);
int VEXAOP_Exit(void* hVEXAOp);
int VEXAOP_BeginWrite(void* hVEXAOp);
int VEXAOP_EndWrite(void* hVEXAOp);
int VEXAOP_SetCommArea(void* hVEXAOp, const char* p);
int VEXAOP_GetCommArea(void* hVEXAOp, void** p);
int VEXAOP_GetCommLen(void* hVEXAOp, int* nLen);
int VEXAOP_GetVEXAPacketLen(void* hVEXAOp);
int VEXAOP_GetVEXAPacket(void* hVEXAOp, void* pCommBuf, int pCommBufLen, int* nLen);
int VEXAOP_FetchVEXAPacket(void* hVEXAOp, void* pCommBuf, int* nLen, int nIndex);
int VEXAOP_PutVEXAPacket(void* hVEXAOp, const void* pComm, int nLen);
int VEXAOP_GetSystemParam(void* hVEXAOp, int nParam, char* pszBuffer, int nBufSize);
int VEXAOP_SetSystemParam(void* hVEXAOp, int nParam, const char* pszBuffer);
int VEXAOP_SetValueStr(void* hVEXAOp, const char* KeyName, const char* Value);
int VEXAOP_SetVal(void* hVEXAOp, const char* szKeyName, const unsigned char* pValue, long nSize);
int VEXAOP_GetVal(void* hVEXAOp, const char* szKeyName, unsigned char** pValue, long* pSize);
int VEXAOP_GetValueNum(void* hVEXAOp);
int VEXAOP_GetValueNameByIndex(void* hVEXAOp, int nIdx, char* KeyName, int nNameLen);
int VEXAOP_GetValue(void* hVEXAOp, const char* KeyName, char* Value, int Num);
int VEXAOP_GetErr(void* hVEXAOp, int* ErrCode, char* ErrMsg, int nErrMsgLen);
int VEXAOP_RsCreate(void* hVEXAOp, const char* Name, int ColNum, const char* pColInfo);
int VEXAOP_RsNewTable(void* hVEXAOp, const char* Name, int ColNum, const char* pColInfo);
int VEXAOP_RsAddRow(void* hVEXAOp);
int VEXAOP_RsSaveRow(void* hVEXAOp);
int VEXAOP_RsSetColByIndex(void* hVEXAOp, int Col, const char* Vlu);
int VEXAOP_RsOpen(void* hVEXAOp);
int VEXAOP_RsMore(void* hVEXAOp);
int VEXAOP_RsFetchRow(void* hVEXAOp);
int VEXAOP_RsGetColByIndex(void* hVEXAOp, int Col, char* Vlu, int nVluLen);
int VEXAOP_RsGetColNum(void* hVEXAOp, int* nCols);
int VEXAOP_RsGetCursorName(void* hVEXAOp, char* pszCursorName, int nLen);
int VEXAOP_RsGetColName(void* hVEXAOp, int nCol, char* szName, int nLen);
void VEXASetPacketLength(void* raw, int value);
void SetParity(void* packet);
int atoi_n(const char* src, int len);
"""

_op = _lib.load("packetop", _CDEF)
_ffi = _lib.ffi

_TEXT = 65536  # largest field or cell text read back


class PacketError(RuntimeError):
    """A call the library refused; ``code`` is its result."""

    def __init__(self, function: str, code: int) -> None:
        super().__init__(f"{function} failed with code {code}")
        self.function = function
        self.code = code


def _check(function: str, rc: int) -> None:
    if rc != 0:
        raise PacketError(function, rc)


def _text(value: Any) -> bytes:
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    return str(value).encode("utf-8")


def _str(raw: bytes) -> str:
    return raw.decode("utf-8", errors="surrogateescape")


@dataclass
class Table:
    """A result set: its name, column names and rows of texts."""

    name: str
    columns: List[str]
    rows: List[List[str]] = field(default_factory=list)

    def to_pandas(self) -> Any:
        """The rows as a pandas DataFrame (every cell a text)."""
        try:
            import pandas as pd
        except ImportError as e:
            raise ImportError("vexa: Table.to_pandas needs pandas (Debian: python3-pandas)") from e
        return pd.DataFrame(self.rows, columns=self.columns)


TableLike = Union[Table, Any]


def _as_table(t: TableLike, i: int) -> Table:
    if isinstance(t, Table):
        return t
    if hasattr(t, "columns") and hasattr(t, "itertuples"):  # a pandas DataFrame
        return Table(f"table{i + 1}", [str(c) for c in t.columns],
                     [[str(v) for v in row] for row in t.itertuples(index=False)])
    raise TypeError(f"a table must be vexa.packet.Table or a pandas DataFrame, not {type(t).__name__}")


class Packet:
    """A packet object of the library (one handle); use as a context manager or call close()."""

    def __init__(self) -> None:
        self._h = None
        self._addr = 0  # the handle as a number, for vexa._packet (0: closed)
        h = _ffi.new("void**")
        _check("VEXAOP_Init", _op.VEXAOP_Init(h))
        self._h = h[0]
        self._addr = int(_ffi.cast("uintptr_t", self._h))

    def close(self) -> None:
        """Destroys the library's object."""
        if self._h is not None:
            _op.VEXAOP_Exit(self._h)
            self._h = None
            self._addr = 0

    def __enter__(self) -> "Packet":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    # ---- writing ----
    def write(self, fields: Mapping[str, Any], tables: Iterable[TableLike] = (),
              header: Optional[Mapping[str, Any]] = None) -> "Packet":
        """Writes a request: header fields by name (see PARAMS), fields, then result sets."""
        _check("VEXAOP_BeginWrite", _op.VEXAOP_BeginWrite(self._h))
        for name, value in (header or {}).items():
            self.set_header(name, value)
        for name, value in fields.items():
            if isinstance(value, (bytes, bytearray)):
                _check("VEXAOP_SetVal", _op.VEXAOP_SetVal(self._h, _text(name), bytes(value), len(value)))
            else:
                _check("VEXAOP_SetValueStr", _op.VEXAOP_SetValueStr(self._h, _text(name), _text(value)))
        for i, t in enumerate(tables):
            self._write_table(_as_table(t, i), first=(i == 0))
        _check("VEXAOP_EndWrite", _op.VEXAOP_EndWrite(self._h))
        return self

    def _write_table(self, t: Table, first: bool) -> None:
        cols = ",".join(t.columns).encode("utf-8")
        create = _op.VEXAOP_RsCreate if first else _op.VEXAOP_RsNewTable
        _check("VEXAOP_RsCreate" if first else "VEXAOP_RsNewTable", create(self._h, _text(t.name), len(t.columns), cols))
        for row in t.rows:
            if len(row) != len(t.columns):
                raise ValueError(f"table {t.name}: a row of {len(row)} cells for {len(t.columns)} columns")
            _check("VEXAOP_RsAddRow", _op.VEXAOP_RsAddRow(self._h))
            for c, cell in enumerate(row):
                _check("VEXAOP_RsSetColByIndex", _op.VEXAOP_RsSetColByIndex(self._h, c + 1, _text(cell)))
            _check("VEXAOP_RsSaveRow", _op.VEXAOP_RsSaveRow(self._h))

    def set_header(self, name: str, value: Any) -> None:
        """Sets a header field by name (service, username, serial, ...)."""
        _check("VEXAOP_SetSystemParam", _op.VEXAOP_SetSystemParam(self._h, PARAMS[name], _text(value)))

    # ---- bytes ----
    def to_bytes(self) -> bytes:
        """The whole packet: header and comm area."""
        size = _op.VEXAOP_GetVEXAPacketLen(self._h)
        buf = _ffi.new("char[]", size + 1)
        n = _ffi.new("int*")
        _check("VEXAOP_GetVEXAPacket", _op.VEXAOP_GetVEXAPacket(self._h, buf, size + 1, n))
        return _ffi.buffer(buf, n[0])[:]

    def pieces(self) -> List[bytes]:
        """The packet cut for transport, piece by piece (the size mode sets the piece size)."""
        buf = _ffi.new("char[]", HEAD_SIZE + 31874 + 1)
        n = _ffi.new("int*")
        out: List[bytes] = []
        while _op.VEXAOP_FetchVEXAPacket(self._h, buf, n, len(out)) == 0:
            out.append(_ffi.buffer(buf, n[0])[:])
        return out

    def put(self, data: Union[bytes, Sequence[bytes]]) -> "Packet":
        """Accepts a received packet, or the pieces of one (in any order), for reading."""
        whole = join(data) if not isinstance(data, (bytes, bytearray, memoryview)) else bytes(data)
        _check("VEXAOP_PutVEXAPacket", _op.VEXAOP_PutVEXAPacket(self._h, whole, len(whole)))
        return self

    def set_comm_area(self, text: bytes) -> None:
        """Replaces the whole comm area (an answer's, say) for reading."""
        _check("VEXAOP_SetCommArea", _op.VEXAOP_SetCommArea(self._h, bytes(text)))

    # ---- reading ----
    def header(self, name: str) -> str:
        """A header field by name (see PARAMS) as text."""
        buf = _ffi.new("char[]", 64)
        _check("VEXAOP_GetSystemParam", _op.VEXAOP_GetSystemParam(self._h, PARAMS[name], buf, 64))
        return _str(_ffi.string(buf)).strip()

    @property
    def service(self) -> str:
        """The service name of the header."""
        return self.header("service")

    @property
    def comm_area(self) -> bytes:
        """The comm-area text."""
        p = _ffi.new("void**")
        n = _ffi.new("int*")
        _op.VEXAOP_GetCommArea(self._h, p)
        _op.VEXAOP_GetCommLen(self._h, n)
        return _ffi.buffer(_ffi.cast("char*", p[0]), n[0])[:] if p[0] != _ffi.NULL else b""

    @property
    def fields(self) -> Dict[str, Union[str, bytes]]:
        """The fields as a dict, in packet order: texts, and bytes for binary fields. The
        library's own ones (``_RC``, result-set bookkeeping) are left out, ``_ERRNO`` and
        ``_ERRMSG`` kept."""
        read = _packet.fields(self._addr)
        if read is None:  # a text the walk in C++ leaves to the reading field by field
            return self._fields_by_index()
        out, binary = read
        for key in binary:
            out[key] = self.value_bytes(key)
        return out

    def _fields_by_index(self) -> Dict[str, Union[str, bytes]]:
        name = _ffi.new("char[]", 256)
        out: Dict[str, Union[str, bytes]] = {}
        for i in range(1, _op.VEXAOP_GetValueNum(self._h) + 1):
            if _op.VEXAOP_GetValueNameByIndex(self._h, i, name, 255) != 0:
                continue
            key = _str(_ffi.string(name))
            if key.startswith("_") and key not in ("_ERRNO", "_ERRMSG"):
                continue
            value = self.value(key)
            out[key] = self.value_bytes(key) if value == "_BASE64_" + key else value
        return out

    def value(self, name: str) -> str:
        """One field's text (PacketError 1 when absent)."""
        size = _TEXT
        while True:
            buf = _ffi.new("char[]", size + 1)
            rc = _op.VEXAOP_GetValue(self._h, _text(name), buf, size)
            if rc != 100:
                _check("VEXAOP_GetValue", rc)
                return _str(_ffi.string(buf))
            size *= 4

    def value_bytes(self, name: str) -> bytes:
        """A binary field (written as bytes) decoded."""
        p = _ffi.new("unsigned char**")
        n = _ffi.new("long*")
        _check("VEXAOP_GetVal", _op.VEXAOP_GetVal(self._h, _text(name), p, n))
        return _ffi.buffer(p[0], n[0])[:]

    @property
    def error(self) -> tuple:
        """(_ERRNO, _ERRMSG) of an answer; (0, '') when absent."""
        code = _ffi.new("int*")
        msg = _ffi.new("char[]", 4096)
        _op.VEXAOP_GetErr(self._h, code, msg, 4095)
        return code[0], _str(_ffi.string(msg))

    @property
    def tables(self) -> List[Table]:
        """Every result set, with its column names and rows."""
        sets, error = _packet.tables(self._addr)
        if error is not None:
            raise PacketError(*error)
        return [Table(name, cols, rows) for name, cols, rows in sets]

    def to_pandas(self) -> List[Any]:
        """Every result set as a pandas DataFrame."""
        return [t.to_pandas() for t in self.tables]


def build(fields: Mapping[str, Any], tables: Iterable[TableLike] = (), service: Optional[str] = None,
          **header: Any) -> bytes:
    """The bytes of a request with these fields, result sets and header fields."""
    if service is not None:
        header["service"] = service
    with Packet() as p:
        return p.write(fields, tables, header).to_bytes()


def build_pieces(fields: Mapping[str, Any], tables: Iterable[TableLike] = (), service: Optional[str] = None,
                 size_mode: Optional[int] = None, **header: Any) -> List[bytes]:
    """The request cut into pieces for transport (size_mode 4, 8 or 32 KB pieces)."""
    if service is not None:
        header["service"] = service
    with Packet() as p:
        if size_mode is not None:
            p.set_header("size_mode", size_mode)
        return p.write(fields, tables, header).pieces()


def join(pieces: Sequence[bytes]) -> bytes:
    """One whole packet from its pieces, in any order: the first piece's header with piece
    number 0 and the last piece's end mark, the bodies joined, the length set and a parity that
    was set made again."""
    if not pieces:
        raise ValueError("no pieces to join")
    for p in pieces:
        if len(p) < HEAD_SIZE:
            raise ValueError(f"a piece of {len(p)} bytes is shorter than the {HEAD_SIZE}-byte header")
    ordered = sorted((bytes(p) for p in pieces), key=lambda p: int(p[14:20] or b"0"))
    body = b"".join(p[HEAD_SIZE:] for p in ordered)
    head = bytearray(ordered[0][:HEAD_SIZE])
    head[14:20] = b"000000"
    head[20:21] = ordered[-1][20:21]
    whole = _ffi.new("char[]", bytes(head) + body)
    _op.VEXASetPacketLength(whole, len(body))
    if _op.atoi_n(whole + 123, 3) != 0:
        _op.SetParity(whole)
    return _ffi.buffer(whole, HEAD_SIZE + len(body))[:]


def parse(data: Union[bytes, Sequence[bytes]]) -> Packet:
    """A packet object holding the given packet bytes, or the pieces of one."""
    return Packet().put(data)
