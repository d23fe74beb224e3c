"""vexa: the VEXA libraries from Python.

Modules (each loads its library when first imported):

- :mod:`vexa.crypt`: zqcrypt's encryption and encodings, bytes in and bytes out.
- :mod:`vexa.packet`: building and parsing VEXA packets (packetop).
- :mod:`vexa.recording`: quote recordings into numpy arrays and pandas DataFrames.
- :mod:`vexa.call`: calling services that ``vexa serve`` runs (vexacall).
- :mod:`vexa.quotes`: a futures quote client (luvocli).

``python -m vexa`` prints the versions of the libraries it loads.
"""

from __future__ import annotations

from ._build import VERSION as __version__

__all__ = ["__version__", "crypt", "packet", "recording", "call", "quotes"]
