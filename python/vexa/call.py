"""Calling the services that ``vexa serve`` runs (libvexacall).

    >>> from vexa import call
    >>> call.call("QM1", "ACCTQRY", {"acct": "1001", "amt": "5"},
    ...           request_queue="SAMPLE.REQ", answer_queue="SAMPLE.ANS", timeout=10)
    {'owner': ..., ...}

An answer with ``_ERRNO`` set raises :class:`AnswerError` (``errno``, ``text``, ``fields``);
a call that could not be made or got no answer raises :class:`CallError` with the library's
status code and cause. Waiting releases the GIL and can be interrupted with Ctrl-C (the call is
then cancelled).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Mapping, Optional, Union

from . import _lib
from . import packet as _packet

_CDEF = """
typedef struct vexacall_client vexacall_client;
typedef struct vexacall_call vexacall_call;
typedef struct vexacall_answer {
  const char* comm_area;
  size_t comm_area_len;
  int error_number;
  const char* error_text;
  const char* header;
  int pieces;
  int last_eop;
} vexacall_answer;
int vexacall_open(const char* qmgr, const char* request_queue, const char* answer_queue, const char* user,
                  vexacall_client** client, char* why, size_t why_size);
void vexacall_close(vexacall_client* client);
int vexacall_start(vexacall_client* client, const char* service, void* request, int timeout_ms, int flags,
                   vexacall_call** call);
int vexacall_wait(vexacall_call* call, int wait_ms);
int vexacall_cancel(vexacall_call* call);
const vexacall_answer* vexacall_answer_of(const vexacall_call* call);
const char* vexacall_why(const vexacall_call* call);
void vexacall_free(vexacall_call* call);
const char* vexacall_strerror(int status);
"""

_vc = _lib.load("vexacall", _CDEF)
_ffi = _lib.ffi

OK, PENDING, ERROR_ANSWER = 0, 1, 2
QUEUE_ANYWAY = 1
_WAIT_SLICE_MS = 200  # how often a wait looks for Ctrl-C


class CallError(RuntimeError):
    """A call that could not be made or got no answer: ``status`` is the library's code."""

    def __init__(self, status: int, why: str) -> None:
        super().__init__(f"call failed ({status}): {why}")
        self.status = status
        self.why = why


class AnswerError(RuntimeError):
    """An answer carrying an error: ``errno`` and ``text`` are its _ERRNO and _ERRMSG."""

    def __init__(self, errno: int, text: str, fields: Dict[str, Any]) -> None:
        super().__init__(f"error answer {errno}: {text}")
        self.errno = errno
        self.text = text
        self.fields = fields


@dataclass
class Answer:
    """An answer: its fields, result sets and whole comm area."""

    fields: Dict[str, Any]
    tables: List[_packet.Table] = field(default_factory=list)
    comm_area: bytes = b""
    errno: int = 0
    text: str = ""
    pieces: int = 1


def _s(p: Any) -> str:
    return _ffi.string(p).decode("utf-8", errors="replace") if p != _ffi.NULL else ""


class Client:
    """A connection to a queue manager for one request queue and one answer queue."""

    def __init__(self, qmgr: str, request_queue: str, answer_queue: str, user: Optional[str] = None) -> None:
        self._c = None
        out = _ffi.new("vexacall_client**")
        why = _ffi.new("char[]", 512)
        rc = _vc.vexacall_open(qmgr.encode(), request_queue.encode(), answer_queue.encode(),
                               user.encode() if user else _ffi.NULL, out, why, 512)
        if rc != OK:
            raise CallError(rc, _s(why))
        self._c = out[0]

    def close(self) -> None:
        """Ends waiting calls and closes the connection."""
        if self._c is not None:
            _vc.vexacall_close(self._c)
            self._c = None

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    def invoke(self, service: str, fields: Mapping[str, Any] = {}, tables: Iterable[Any] = (),
               timeout: float = 30.0, queue_anyway: bool = False) -> Answer:
        """Calls ``service`` with the fields and result sets, waits for the answer and returns it.

        Raises AnswerError for an answer with _ERRNO set, CallError for every other failure.
        """
        with _packet.Packet() as req:
            req.write(fields, tables)
            out = _ffi.new("vexacall_call**")
            rc = _vc.vexacall_start(self._c, service.encode(), req._h, max(1, int(timeout * 1000)),
                                    QUEUE_ANYWAY if queue_anyway else 0, out)
        c = out[0]
        if c == _ffi.NULL:
            raise MemoryError("vexacall_start")
        try:
            while rc == PENDING:
                rc = _vc.vexacall_wait(c, _WAIT_SLICE_MS)
            return self._answer(c, rc)
        finally:
            _vc.vexacall_free(c)  # cancels a call still waiting (Ctrl-C)

    @staticmethod
    def _answer(c: Any, rc: int) -> Answer:
        a = _vc.vexacall_answer_of(c)
        if rc not in (OK, ERROR_ANSWER) or a == _ffi.NULL:
            raise CallError(rc, _s(_vc.vexacall_why(c)) or _s(_vc.vexacall_strerror(rc)))
        comm = _ffi.buffer(a.comm_area, a.comm_area_len)[:]
        with _packet.Packet() as p:
            p.set_comm_area(comm)
            answer = Answer(p.fields, p.tables, comm, a.error_number, _s(a.error_text), a.pieces)
        if rc == ERROR_ANSWER:
            raise AnswerError(answer.errno, answer.text, answer.fields)
        return answer


def call(qmgr: str, service: str, fields: Mapping[str, Any] = {}, timeout: float = 30.0, *,
         request_queue: str, answer_queue: str, tables: Iterable[Any] = (), user: Optional[str] = None,
         queue_anyway: bool = False) -> Dict[str, Union[str, bytes]]:
    """One call of ``service`` on queue manager ``qmgr``: the answer's fields as a dict."""
    with Client(qmgr, request_queue, answer_queue, user) as client:
        return client.invoke(service, fields, tables, timeout, queue_anyway).fields
