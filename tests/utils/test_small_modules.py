"""Colour codes, thread names, digests, code-object walks and the traceback lookup."""

import hashlib
import threading
import types
from pathlib import Path

import pytest

from tamberlox.keldro.utils import code_utils, traceback_utils
from tamberlox.keldro.utils.ansi_color import colour_text
from tamberlox.keldro.utils.hashing import md5_hex, path_hash, path_md5_hex
from tamberlox.keldro.utils.thread_names import is_own_thread, thread_name


@pytest.mark.parametrize(
    "text, colour, expected",
    [
        ("x", (255, 0, 0), "\x1b[38;2;255;0;0mx\x1b[0m"),
        ("", (0, 0, 0), "\x1b[38;2;0;0;0m\x1b[0m"),
        ("orange", [255, 114, 0, 99], "\x1b[38;2;255;114;0morange\x1b[0m"),
    ],
)
def test_colour_text(text, colour, expected):
    assert colour_text(text, colour) == expected


def test_colour_with_too_few_items_raises():
    with pytest.raises(IndexError):
        colour_text("x", (1, 2))


@pytest.mark.parametrize(
    "role, expected", [("internal", "tamberlox-internal"), ("", "tamberlox-")]
)
def test_thread_name(role, expected):
    assert thread_name(role) == expected


@pytest.mark.parametrize(
    "name, own",
    [
        ("tamberlox-event-handler", True),
        ("worker tamberlox-x", True),
        ("MainThread", False),
        ("tamberlox", False),
        ("Tamberlox-x", False),
    ],
)
def test_is_own_thread(name, own):
    assert is_own_thread(threading.Thread(name=name)) is own


@pytest.mark.parametrize("text", ["abc", "", "é ünïcode"])
def test_md5_of_text_is_md5_of_its_utf8_bytes(text):
    expected = hashlib.md5(text.encode("utf-8")).hexdigest()
    assert md5_hex(text) == expected
    assert md5_hex(text.encode("utf-8")) == expected


def test_md5_known_digest_and_bad_input():
    assert md5_hex("abc") == "900150983cd24fb0d6963f7d28e17f72"
    with pytest.raises(TypeError):
        md5_hex(12)


def test_path_hash_digests_the_name_not_the_file(tmp_path):
    file = tmp_path / "a.py"
    file.write_text("contents")
    assert path_hash(file) == md5_hex(str(file))
    assert path_md5_hex(tmp_path / "missing" / ".." / "b.py") == md5_hex(
        str(tmp_path / "missing" / ".." / "b.py")
    )


MODULE_SOURCE = """
class C:
    def m(self):
        return [i for i in range(3)]

def f():
    def g():
        pass
"""


def test_walk_code_yields_children_first():
    code = compile(MODULE_SOURCE, "mod.py", "exec")
    names = [c.co_name for c in code_utils.walk_code(code)]
    assert names == ["<listcomp>", "m", "C", "g", "f", "<module>"]
    assert code_utils.walk_code_objects is code_utils.walk_code
    leaf = compile("x = 1", "leaf.py", "exec")
    assert list(code_utils.walk_code(leaf)) == [leaf]


def test_functions_of_code_keeps_same_globals_only():
    namespace = {}
    exec(compile("def f():\n    return 1\n", "fmod.py", "exec"), namespace)
    f = namespace["f"]
    twin = types.FunctionType(f.__code__, namespace)
    stranger = types.FunctionType(f.__code__, {})
    found = code_utils.functions_of_code(f.__code__, namespace)
    assert found == {f, twin}
    assert stranger not in found
    assert code_utils.functions_of_code(compile("0", "x", "eval"), namespace) == set()


CHAIN_A = """
def first(then):
    return then()

def last():
    raise ValueError("boom")
"""
CHAIN_B = """
def middle(then):
    return then()
"""


def raise_through(file_a, file_b):
    """Raises from a chain of frames in files A, B, A and returns the traceback."""
    a, b = {}, {}
    exec(compile(CHAIN_A, file_a, "exec"), a)
    exec(compile(CHAIN_B, file_b, "exec"), b)
    try:
        a["first"](lambda: b["middle"](a["last"]))
    except ValueError as error:
        return error.__traceback__
    raise AssertionError("no exception")


def entries(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


def test_last_traceback_in_file(tmp_path):
    file_a, file_b = tmp_path / "a.py", tmp_path / "b.py"
    tb = raise_through(str(file_a), str(file_b))
    chain = list(entries(tb))
    lookup = traceback_utils.last_traceback_in_file
    assert lookup(tb, file_a) is chain[-1]
    assert lookup(tb, file_b) is [e for e in chain if e.tb_frame.f_code.co_filename == str(file_b)][0]
    assert lookup(tb, tmp_path / "c.py") is None
    assert lookup(None, file_a) is None
    assert traceback_utils.traceback_line_in_file is lookup
    assert list(traceback_utils.__all__) == ["last_traceback_in_file"]


def test_relative_code_file_matches_absolute_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    tb = raise_through("rel_a.py", "rel_b.py")
    found = traceback_utils.last_traceback_in_file(tb, Path(tmp_path) / "rel_a.py")
    assert found is not None and found.tb_frame.f_code.co_name == "last"


def test_traceback_line():
    tb = raise_through("/x/a.py", "/x/b.py")
    assert traceback_utils.traceback_line(None) == -1
    assert traceback_utils.traceback_line(tb) == tb.tb_lineno
