"""The native code reads the services of other modules as the import statement would find them:
a module whose import has finished comes from sys.modules without a call of builtins.__import__
(which the import hooks replace, and which reports what it returns), a module still being
imported goes through the import, and a module blocked in sys.modules fails as its import does.

compile_code stands for every such reader: it looks up os.fsdecode for a path object, the
built-in compile, and the stderr proxy of tamberlox.keldro.utils.common."""

import builtins
import os
import sys
from pathlib import Path

import pytest

from tamberlox.keldro.utils import code_utils

COMMON = "tamberlox.keldro.utils.common"


@pytest.fixture
def imports(monkeypatch):
    """The names builtins.__import__ is asked for while the test runs."""
    asked = []
    original = builtins.__import__

    def recording(name, *args, **kwargs):
        asked.append(name)
        return original(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", recording)
    return asked


def test_loaded_modules_are_read_without_an_import(imports):
    __import__(COMMON)
    imports.clear()
    code = code_utils.compile_code("answer = 42\n", Path("/project/app.py"))
    namespace = {}
    exec(code, namespace)
    assert namespace["answer"] == 42
    assert code.co_filename == os.fsdecode(Path("/project/app.py"))
    assert not {"os", "builtins", COMMON} & set(imports)


@pytest.mark.parametrize("module", ["os", COMMON])
def test_a_module_being_imported_goes_through_the_import(imports, monkeypatch, module):
    __import__(module)
    monkeypatch.setattr(sys.modules[module].__spec__, "_initializing", True, raising=False)
    imports.clear()
    code_utils.compile_code("answer = 42\n", Path("/project/app.py"))
    assert module in imports


def test_a_blocked_module_fails_as_its_import(monkeypatch):
    monkeypatch.setitem(sys.modules, COMMON, None)
    with pytest.raises(ImportError):
        code_utils.compile_code("answer = 42\n", Path("/project/app.py"))
