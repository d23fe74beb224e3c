"""Encryption, encoding and re-encoding of passwords and short texts (libzqcrypt).

Bytes in, bytes out. A call the library refuses raises :class:`CryptError`, whose ``code`` is the
library's result (``-1`` for refused arguments or an invalid text, ``-10000`` for decoding a
one-way digest).

Methods of the ZQ family: 0 none, 1 DES, 2 MD5v digest (one-way), 3 AES, 4 Base64, 5 simple
method, 6 complex method (see the library's README for what each protects against: none of
them is sound protection for a password).

    >>> from vexa import crypt
    >>> text = crypt.encode(crypt.COMPLEX, b"Order 4711", key=b"my key")
    >>> crypt.decode(crypt.COMPLEX, text, key=b"my key")
    b'Order 4711'
"""

from __future__ import annotations

from typing import Optional, Tuple, Union

from . import _lib

NONE, DES, MD5V, AES, BASE64, SIMPLE, COMPLEX = range(7)
ERR_ARGS = -1
ERR_ONE_WAY = -10000

_CDEF = """
int ZQEncrypt(int method, const char* in, int n, char* out, int size, const char* key, int keylen);
int ZQDecrypt(int method, const char* in, int n, char* out, int size, const char* key, int keylen);
int ZQEncryptText(int method, const char* in, int n, char* out, int size, const char* key, int keylen);
int ZQDecryptText(int method, char* in, int n, char* out, int size, const char* key, int keylen);
int ZQEncode(int method, const char* in, int n, char* out, int size, const char* key, int keylen);
int ZQDecode(int method, const char* in, int n, char* out, int size, const char* key, int keylen);
int ZQReEncode(const char* in, int n, char* out, int size, int method_from, const char* key_from,
               int keylen_from, int method_to, const char* key_to, int keylen_to);
int ZQ2HsReEncode(const char* in, int n, char* out, int size, int method, const char* key, int keylen);
int ZQ2HsReEncodeExt(const char* in, int n, char* out, int size, int method, const char* key, int keylen,
                     const uint32_t* pair);
int StringMakePassword(const char* text, char* out);
int EnCode(const char* text, char* out);
int DeCode(const char* code, char* out);
void MD5Encode(const unsigned char* data, int len, unsigned char digest[16]);
int EncodeBase64(const unsigned char* in, char* out, int n);
int DecodeBase64(const char* in, unsigned char* out, int n);
"""

_zq = _lib.load("zqcrypt", _CDEF)
_ffi = _lib.ffi

Data = Union[bytes, bytearray, memoryview, str]


class CryptError(ValueError):
    """A call the library refused; ``code`` is its result."""

    def __init__(self, function: str, code: int) -> None:
        why = "decoding a one-way digest" if code == ERR_ONE_WAY else "refused arguments or an invalid text"
        super().__init__(f"{function} failed with code {code} ({why})")
        self.function = function
        self.code = code


def _bytes(data: Optional[Data]) -> bytes:
    if data is None:
        return b""
    if isinstance(data, str):
        return data.encode("utf-8")
    return bytes(data)


def _check(function: str, rc: int) -> int:
    if rc < 0:
        raise CryptError(function, rc)
    return rc


def _room(n: int) -> int:
    # Enough for every method: Base64 of at least 16 bytes, its terminator, and a margin.
    return 2 * n + 64


def _zq_call(function: str, method: int, data: Data, key: Optional[Data]) -> bytes:
    src, k = _bytes(data), _bytes(key)
    size = _room(len(src))
    out = _ffi.new("char[]", size)
    # The text forms decode their input in place: the library gets a copy.
    inp = _ffi.new("char[]", src) if function == "ZQDecryptText" else src
    rc = getattr(_zq, function)(method, inp, len(src), out, size, k, len(k))
    return _ffi.buffer(out, _check(function, rc))[:]


def encrypt(method: int, data: Data, key: Optional[Data] = None) -> bytes:
    """ZQEncrypt: cipher bytes (1, 3), Base64 text (4) or simple-method text (5)."""
    return _zq_call("ZQEncrypt", method, data, key)


def decrypt(method: int, data: Data, key: Optional[Data] = None) -> bytes:
    """ZQDecrypt: the inverse of :func:`encrypt`."""
    return _zq_call("ZQDecrypt", method, data, key)


def encrypt_text(method: int, data: Data, key: Optional[Data] = None) -> bytes:
    """ZQEncryptText: cipher bytes as Base64 text (1, 3), Base64 (4), simple method (5)."""
    return _zq_call("ZQEncryptText", method, data, key)


def decrypt_text(method: int, data: Data, key: Optional[Data] = None) -> bytes:
    """ZQDecryptText: the inverse of :func:`encrypt_text` (the input is not changed)."""
    return _zq_call("ZQDecryptText", method, data, key)


def encode(method: int, data: Data, key: Optional[Data] = None) -> bytes:
    """ZQEncode with any method 0..6 (2 gives the 16-byte MD5v digest, 6 the complex method)."""
    return _zq_call("ZQEncode", method, data, key)


def decode(method: int, data: Data, key: Optional[Data] = None) -> bytes:
    """ZQDecode: the inverse of :func:`encode`; method 2 raises CryptError(-10000)."""
    return _zq_call("ZQDecode", method, data, key)


def reencode(data: Data, method_from: int, method_to: int, key_from: Optional[Data] = None,
             key_to: Optional[Data] = None) -> bytes:
    """ZQReEncode: decode with one method and key, encode the result with another."""
    src, kf, kt = _bytes(data), _bytes(key_from), _bytes(key_to)
    size = _room(len(src))
    out = _ffi.new("char[]", size)
    rc = _zq.ZQReEncode(src, len(src), out, size, method_from, kf, len(kf), method_to, kt, len(kt))
    return _ffi.buffer(out, _check("ZQReEncode", rc))[:]


def password(data: Data, method: Optional[int] = None, key: Optional[Data] = None,
             pair: Optional[Tuple[int, int]] = None) -> bytes:
    """ZQ2HsReEncode(Ext): the 24 digits the password maker makes of the first 8 characters.

    Without ``method`` the data is the password itself; with one, the data is first decoded
    with that method and key. ``pair`` (two 32-bit numbers) replaces the default password pair.
    """
    src, k = _bytes(data), _bytes(key)
    if method is None:
        # The library takes the password through a decoding step: Base64 gives it back unchanged.
        src, method = b64encode(src) if src else b"", BASE64
    out = _ffi.new("char[]", 32)
    if pair is None:
        rc = _zq.ZQ2HsReEncode(src, len(src), out, 32, method, k, len(k))
        name = "ZQ2HsReEncode"
    else:
        rc = _zq.ZQ2HsReEncodeExt(src, len(src), out, 32, method, k, len(k), _ffi.new("uint32_t[2]", list(pair)))
        name = "ZQ2HsReEncodeExt"
    _check(name, rc)
    return _ffi.string(out)


def code40(text: Data) -> bytes:
    """EnCode: a text of up to 12 ASCII characters as its 40-character code."""
    out = _ffi.new("char[]", 41)
    _check("EnCode", _zq.EnCode(_bytes(text), out))
    return _ffi.string(out)


def decode40(code: Data) -> bytes:
    """DeCode: the text of a 40-character code (CryptError 99 for another length)."""
    out = _ffi.new("char[]", 41)
    rc = _zq.DeCode(_bytes(code), out)
    if rc != 0:
        raise CryptError("DeCode", rc)
    return _ffi.string(out)


def md5v(data: Data) -> bytes:
    """The 16-byte MD5v digest (MD5 with the library's own initial words)."""
    src = _bytes(data)
    out = _ffi.new("unsigned char[16]")
    _zq.MD5Encode(src, len(src), out)
    return _ffi.buffer(out, 16)[:]


def b64encode(data: Data) -> bytes:
    """EncodeBase64: standard alphabet, '=' padding, no line breaks."""
    src = _bytes(data)
    out = _ffi.new("char[]", 4 * ((len(src) + 2) // 3) + 1)
    return _ffi.buffer(out, _check("EncodeBase64", _zq.EncodeBase64(src, out, len(src))))[:]


def b64decode(text: Data) -> bytes:
    """DecodeBase64 (lenient, as the library is); CryptError unless the length is a multiple of 4."""
    src = _bytes(text)
    out = _ffi.new("unsigned char[]", 3 * len(src) // 4 + 1)
    return _ffi.buffer(out, _check("DecodeBase64", _zq.DecodeBase64(src, out, len(src))))[:]
