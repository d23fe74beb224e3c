"""``python -m vexa``: the package's version and the libraries it loaded, with their versions."""

from __future__ import annotations

import importlib
import os
import sys
from typing import List

from . import __version__, _lib


def _library_version(path: str) -> str:
    # The version is the file name's after ".so." (libzqcrypt.so.1.0.0), read through the link.
    real = os.path.realpath(path)
    name = os.path.basename(real)
    return name.split(".so.", 1)[1] if ".so." in name else "?"


def main(argv: List[str]) -> int:
    print(f"vexa {__version__} (Python {sys.version.split()[0]}, {os.path.dirname(os.path.abspath(__file__))})")
    status = 0
    for module in ("crypt", "packet", "call", "quotes", "recording"):
        try:
            importlib.import_module(f"vexa.{module}")
        except Exception as e:  # report every module, then fail
            print(f"  vexa.{module}: cannot be loaded: {e}")
            status = 1
    for name, path in sorted(_lib.loaded().items()):
        print(f"  lib{name} {_library_version(path)}  {os.path.realpath(path)}")
    for name, what in (("_recording", "quote recordings"), ("_packet", "packet fields and result sets"),
                       ("_quotes", "quote hand-over")):
        module = sys.modules.get(f"vexa.{name}")
        if module is not None:
            print(f"  vexa.{name} ({what}, built in)  {module.__file__}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
