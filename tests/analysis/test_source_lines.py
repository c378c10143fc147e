"""A load splits a file's text into lines as the tokenizer counts them, the way
io.StringIO(text, newline="") reads them back."""

import io
import random

import pytest

from tamberlox.keldro.source_analysis.module_model import _source_lines


class Text(str):
    pass


TEXTS = {
    "empty": "",
    "one line without an ending": "x = 1",
    "unix endings": "a\nb\n",
    "windows endings": "a\r\nb\r\n",
    "old mac endings": "a\rb\r",
    "mixed endings and empty lines": "a\n\r\n\r\rb\r\n\nc",
    "a lone carriage return at the end": "a\r",
    "a carriage return before a line feed pair": "a\r\r\nb",
    "separators that only splitlines breaks at": "a\x0cb\x1cc\x1dd\x1ee\x85f\u2028g\u2029h\x0bi\n",
    "two-byte characters": "café = '€'\r\nnext\n",
    "four-byte characters": "smile = '😀'\rnext",
    "a NUL inside a line": "a\x00b\nc",
}


@pytest.mark.parametrize("text", TEXTS.values(), ids=TEXTS.keys())
def test_lines_are_the_streams(text):
    lines = _source_lines(text)
    assert lines == io.StringIO(text, newline="").readlines()
    assert all(type(line) is str for line in lines)
    assert "".join(lines) == text


def test_a_text_subclass_is_split_by_the_stream():
    assert _source_lines(Text("a\rb")) == ["a\r", "b"]


def test_a_non_text_fails_as_the_stream_does():
    with pytest.raises(TypeError):
        _source_lines(b"a\nb")


@pytest.mark.parametrize("alphabet", ["ab\r\n", "ā\r\n\x85", "😀a\r\n"], ids=["narrow", "two-byte", "four-byte"])
def test_random_texts_split_as_the_stream_splits_them(alphabet):
    pick = random.Random(5).choice
    for length in range(40):
        for _ in range(25):
            text = "".join(pick(alphabet) for _ in range(length))
            assert _source_lines(text) == io.StringIO(text, newline="").readlines(), repr(text)
