"""A file is read as the interpreter's import reads it: UTF-8 with or without a byte order mark,
any line ends taken as "\\n". A change of the line ends alone (an editor, or git converting them)
is no change of the module, a file with a byte order mark loads and reloads, and the model cache
serves such files like any other."""

import types

import pytest

from support.module_models import write_source
from support.reload_project import changes_between, install_core
from tamberlox.fast.modules.source_processor import ModuleSource, SourceRegistry
from tamberlox.keldro.utils.hook_names import hook_namespace

BOM = "\ufeff"

MOD = '''\
"""A module of several multi-line definitions."""
import os

RATES = {
    "low": 1,
    "high": 2,
}


def total(values):
    result = 0
    for value in values:
        result += value
    return result


class Account:
    """An account."""

    def __init__(self, owner):
        self.owner = owner

    def describe(self):
        text = """owner:
%s"""
        return text % self.owner


def last():
    return os.sep
'''

EDITED = MOD.replace("result += value", "result += value * 2")


def crlf(text):
    return text.replace("\n", "\r\n")


def lone_cr(text):
    return text.replace("\n", "\r")


@pytest.fixture
def root(tmp_path, monkeypatch):
    root = tmp_path / "project"
    install_core(root, monkeypatch)
    return root


UNCHANGED = {
    "LF to CRLF": (MOD, crlf(MOD)),
    "CRLF to LF": (crlf(MOD), MOD),
    "LF to lone CR": (MOD, lone_cr(MOD)),
    "mixed ends to LF": (MOD.replace("\n", "\r\n", 5), MOD),
    "a byte order mark added": (MOD, BOM + MOD),
    "a byte order mark and CRLF removed": (BOM + crlf(MOD), MOD),
}


@pytest.mark.parametrize("old, new", UNCHANGED.values(), ids=UNCHANGED.keys())
def test_only_the_form_of_the_text_changed_gives_no_change(root, old, new):
    assert changes_between(root, old, new) == []


EDITS = {
    "LF": (MOD, EDITED),
    "CRLF": (crlf(MOD), crlf(EDITED)),
    "LF to CRLF": (MOD, crlf(EDITED)),
    "lone CR": (lone_cr(MOD), lone_cr(EDITED)),
    "byte order mark and CRLF": (BOM + crlf(MOD), BOM + crlf(EDITED)),
}


@pytest.mark.parametrize("old, new", EDITS.values(), ids=EDITS.keys())
def test_a_real_edit_is_one_update_whatever_the_line_ends(root, old, new):
    assert changes_between(root, old, new) == ["Update pkg.mod.total: FunctionDef[10-14]"]


def make_core(root):
    core = types.SimpleNamespace(
        root=root,
        frame_reloader=None,
        debugger=types.SimpleNamespace(is_debugging=False, traced_paths=set()),
    )
    core.source_registry = SourceRegistry(core)
    return core


def run_module(path):
    """The module loaded as the import hook loads it: read, compiled, run and processed."""
    source = ModuleSource(path, "mod")
    source.read_source()
    source.compile_and_inject()
    module = types.ModuleType("mod")
    module.__file__ = str(path)
    source.execute(module)
    source.process()
    return source, module


FORMS = {
    "LF": MOD,
    "CRLF": crlf(MOD),
    "lone CR": lone_cr(MOD),
    "byte order mark": BOM + MOD,
    "byte order mark and CRLF": BOM + crlf(MOD),
}


@pytest.mark.parametrize("text", FORMS.values(), ids=FORMS.keys())
def test_a_module_runs_as_under_plain_python_and_its_cached_model_serves_the_next_run(
    tmp_path, monkeypatch, text
):
    path = write_source(tmp_path / "mod.py", text)
    plain = {}
    exec(compile(path.read_bytes(), str(path), "exec"), plain)
    for run in ("first", "cached"):
        monkeypatch.setattr(hook_namespace, "__kv_core__", make_core(tmp_path), raising=False)
        source, module = run_module(path)
        assert source.model.from_cache is (run == "cached")
        # The text as the interpreter reads it, on the lines the interpreter counts.
        assert "".join(source.model.block.lines) == MOD
        assert module.__doc__ == plain["__doc__"]
        assert module.Account("ann").describe() == plain["Account"]("ann").describe()
        assert module.total([1, 2]) == 3
        assert [getattr(module, name).__code__.co_firstlineno for name in ("total", "last")] == [
            plain[name].__code__.co_firstlineno for name in ("total", "last")
        ]
        members = source.model.members
        total = members[next(key for key in members if str(key) == "total")]
        assert (total.block.start_line, total.block.end_line) == (10, 14)
        assert total.block.text.startswith("def total(values):\n")
