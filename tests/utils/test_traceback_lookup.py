"""Finding the entry of a source file in a traceback: paths made absolute, never resolved."""

import os

import pytest

from tamberlox.keldro.utils import traceback_utils
from tamberlox.keldro.utils.traceback_utils import last_traceback_in_file, traceback_line

RAISER = "def fail():\n    raise ValueError('x')\n"


def traceback_from(filename):
    namespace = {}
    exec(compile(RAISER, filename, "exec"), namespace)
    try:
        namespace["fail"]()
    except ValueError as error:
        return error.__traceback__
    raise AssertionError("no exception")


def innermost(tb):
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def test_public_names():
    assert traceback_utils.__all__ == ["last_traceback_in_file"]


def test_a_path_through_dot_dot_is_not_collapsed(tmp_path):
    (tmp_path / "sub").mkdir()
    tb = traceback_from(str(tmp_path / "mod.py"))
    assert last_traceback_in_file(tb, tmp_path / "sub" / ".." / "mod.py") is None
    assert last_traceback_in_file(tb, tmp_path / "mod.py") is innermost(tb)


def test_a_link_is_not_resolved(tmp_path):
    target = tmp_path / "real.py"
    target.write_text(RAISER)
    link = tmp_path / "link.py"
    os.symlink(target, link)
    tb = traceback_from(str(link))
    assert last_traceback_in_file(tb, target) is None
    assert last_traceback_in_file(tb, link) is innermost(tb)


def test_without_an_entry_the_path_is_not_consulted():
    assert last_traceback_in_file(None, object()) is None


def test_line_of_the_innermost_entry(tmp_path):
    found = last_traceback_in_file(traceback_from(str(tmp_path / "m.py")), tmp_path / "m.py")
    assert traceback_line(found) == 2
    assert traceback_line(None) == -1
