"""Loading of the project's shared libraries from the package's own installed tree.

The libraries are opened by path (the folder named by ``_build.LIBDIR`` relative to this file),
so an installed tree works wherever it lies, with no LD_LIBRARY_PATH. Each library's C
declarations are given to cffi once, when its module is first imported.
"""

from __future__ import annotations

import os
import threading
from typing import Any, Dict

import cffi

from . import _build

_lock = threading.Lock()
_loaded: Dict[str, Any] = {}
ffi = cffi.FFI()


def library_dir() -> str:
    """The folder of the shared libraries this package belongs with."""
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, _build.LIBDIR))


def library_path(name: str) -> str:
    """The full path of library ``name`` (``zqcrypt``, ``packetop``, ``vexacall``, ``luvocli``)."""
    return os.path.join(library_dir(), _build.LIBRARIES[name])


def load(name: str, cdef: str) -> Any:
    """Declares ``cdef`` and opens library ``name`` (once per process)."""
    with _lock:
        lib = _loaded.get(name)
        if lib is None:
            path = library_path(name)
            if not os.path.exists(path):
                raise ImportError(f"vexa: the library {path} is missing from this installed tree")
            ffi.cdef(cdef)
            lib = ffi.dlopen(path)
            _loaded[name] = lib
        return lib


def loaded() -> Dict[str, str]:
    """Names and paths of the libraries opened so far."""
    with _lock:
        return {name: library_path(name) for name in _loaded}
