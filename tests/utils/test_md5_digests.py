"""The MD5 digests are computed in place for byte strings and exact texts; they must be the
digests hashlib gives, at every length around the block and padding boundaries, and any other
buffer or a text subclass still takes hashlib's way."""

import array
import hashlib

import pytest

from tamberlox.keldro.utils.hashing import md5_hex

BYTES = [
    b"",
    b"a",
    b"abc",
    b"message digest",
    bytes(range(256)),
    "é ünïcode ✓ 𝄞".encode("utf-8"),
    b"x = 1  # \xff\xfe\n",
] + [b"q" * size for size in (55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 70001)]


@pytest.mark.parametrize("data", BYTES, ids=lambda data: f"{len(data)}-bytes")
def test_digest_of_bytes_is_hashlibs(data):
    assert md5_hex(data) == hashlib.md5(data).hexdigest()


@pytest.mark.parametrize("text", ["", "abc", "é ünïcode ✓ 𝄞", "ascii " * 50, "ü" * 100])
def test_digest_of_text_is_that_of_its_utf8_bytes(text):
    assert md5_hex(text) == hashlib.md5(text.encode("utf-8")).hexdigest()


def test_a_lone_surrogate_fails_as_encoding_fails():
    with pytest.raises(UnicodeEncodeError):
        md5_hex("a\ud800b")


@pytest.mark.parametrize("buffer", [bytearray(b"abc"), memoryview(b"abc"), array.array("b", b"abc")],
                         ids=["bytearray", "memoryview", "array"])
def test_other_buffers_digest_their_bytes(buffer):
    assert md5_hex(buffer) == hashlib.md5(b"abc").hexdigest()


class ShoutingText(str):
    def encode(self, *args, **kwargs):
        return str.upper(self).encode(*args, **kwargs)


def test_a_text_subclass_encodes_itself():
    assert md5_hex(ShoutingText("abc")) == hashlib.md5(b"ABC").hexdigest()
