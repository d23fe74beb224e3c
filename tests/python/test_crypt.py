"""vexa.crypt against the library and against `vexa crypt`: round trips of every reversible
method, refusals as exceptions with the library's code, results equal to the tool's."""

from __future__ import annotations

import pytest

from conftest import tool
from vexa import crypt

KEY = b"a key of my own, long enough...."


@pytest.mark.parametrize("method", [crypt.DES, crypt.AES, crypt.BASE64, crypt.SIMPLE, crypt.COMPLEX])
@pytest.mark.parametrize("text", [b"Order4711", b"x", b"exactly16bytesAB", b"0123456789abcdefXYZ" * 3])
def test_encode_decode_round_trip(method: int, text: bytes) -> None:
    encoded = crypt.encode(method, text, key=KEY)
    assert encoded != text
    assert crypt.decode(method, encoded, key=KEY) == text


@pytest.mark.parametrize("method", [crypt.DES, crypt.AES])
def test_binary_bytes_survive_encrypt_and_text_forms(method: int) -> None:
    data = bytes(range(256))
    assert crypt.decrypt(method, crypt.encrypt(method, data, KEY), KEY) == data
    text = crypt.encrypt_text(method, data, KEY)
    assert crypt.decrypt_text(method, text, KEY) == data
    assert crypt.decrypt_text(method, bytearray(text), KEY) == data  # input buffers are not changed


def test_wrong_key_does_not_give_the_text_back() -> None:
    encoded = crypt.encode(crypt.COMPLEX, b"secret text", key=KEY)
    assert crypt.decode(crypt.COMPLEX, encoded, key=b"another key") != b"secret text"


@pytest.mark.parametrize("call, code", [
    (lambda: crypt.decode(crypt.MD5V, b"0123456789abcdef"), crypt.ERR_ONE_WAY),
    (lambda: crypt.b64decode(b"abc"), crypt.ERR_ARGS),
    (lambda: crypt.encrypt(crypt.MD5V, b"x"), crypt.ERR_ARGS),
    (lambda: crypt.code40(b"far more than twelve characters"), crypt.ERR_ARGS),
    (lambda: crypt.decode40(b"short"), 99),
])
def test_refusals_raise_with_the_library_code(call, code: int) -> None:
    with pytest.raises(crypt.CryptError) as e:
        call()
    assert e.value.code == code


def test_digest_base64_and_40_character_code() -> None:
    assert len(crypt.md5v(b"abc")) == 16 and crypt.md5v(b"abc") != crypt.md5v(b"abd")
    assert crypt.encode(crypt.MD5V, b"abc") == crypt.md5v(b"abc")
    assert crypt.b64encode(b"Order 4711") == b"T3JkZXIgNDcxMQ=="
    assert crypt.b64decode(b"T3JkZXIgNDcxMQ==") == b"Order 4711"
    code = crypt.code40(b"hello")
    assert len(code) == 40 and crypt.decode40(code) == b"hello"


def test_reencode_equals_decode_then_encode() -> None:
    b64 = crypt.encode(crypt.BASE64, b"Order 4711")
    des = crypt.reencode(b64, crypt.BASE64, crypt.DES, key_to=b"8bytekey")
    assert crypt.decode(crypt.DES, des, key=b"8bytekey") == b"Order 4711"


def test_results_equal_the_tool(tmp_path) -> None:
    env = {"MYKEY": "my-secret", "PATH": "/usr/bin:/bin"}
    r = tool("crypt", "encode", "-m", "6", "--key-env", "MYKEY", "Order 4711", env=env)
    assert r.returncode == 0, r.stderr
    assert crypt.encode(crypt.COMPLEX, "Order 4711", key="my-secret") == r.stdout.strip()
    r = tool("crypt", "password", "pass1")
    assert r.returncode == 0, r.stderr
    assert crypt.password(b"pass1") == r.stdout.strip()
    assert crypt.password(b"pass1", pair=(1, 2)) != crypt.password(b"pass1")
