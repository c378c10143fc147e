"""A differ files its changes under the change classes that the module module_diff holds when the
pass starts, also after earlier passes found them: a class replaced in the module, or the module
replaced in sys.modules, is what the next pass uses."""

import sys
import types

import pytest

from support.module_models import model_of
from tamberlox.keldro.source_analysis import module_diff
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff

# For each change class, two versions of a file whose diff files one change of it.
CASES = {
    "UpdateChange": ("def f():\n    return 1\n", "def f():\n    return 2\n"),
    "AddChange": ("x = 1\n", "x = 1\ny = 2\n"),
    "DeleteChange": ("x = 1\ny = 2\n", "x = 1\n"),
    "MoveChange": ("def f():\n    pass\n", "\ndef f():\n    pass\n"),
    "HardUpdateChange": ("x = 1\n", "def x():\n    pass\n"),
}


def change_classes(tmp_path, texts):
    old_text, new_text = texts
    old = model_of(tmp_path / "old", old_text)
    new = model_of(tmp_path / "new", new_text)
    return [type(change) for change in ModuleDiff(old=old, new=new).collect_all()]


@pytest.mark.parametrize("name", CASES)
def test_a_class_replaced_in_the_module_is_used_by_the_next_pass(name, tmp_path, monkeypatch):
    original = getattr(module_diff, name)
    assert change_classes(tmp_path / "first", CASES[name]) == [original]
    replacement = type(name, (original,), {})
    monkeypatch.setattr(module_diff, name, replacement)
    assert change_classes(tmp_path / "replaced", CASES[name]) == [replacement]
    monkeypatch.undo()
    assert change_classes(tmp_path / "restored", CASES[name]) == [original]


def test_a_module_replaced_in_sys_modules_is_used_by_the_next_pass(tmp_path, monkeypatch):
    texts = CASES["AddChange"]
    assert change_classes(tmp_path / "first", texts) == [module_diff.AddChange]
    stand_in = types.ModuleType(module_diff.__name__)
    stand_in.__dict__.update(module_diff.__dict__)
    stand_in.AddChange = type("AddChange", (module_diff.AddChange,), {})
    monkeypatch.setitem(sys.modules, module_diff.__name__, stand_in)
    assert change_classes(tmp_path / "replaced", texts) == [stand_in.AddChange]
    monkeypatch.undo()
    assert change_classes(tmp_path / "restored", texts) == [module_diff.AddChange]


def module_with_class_property(subclass):
    """A stand-in whose class answers the name ahead of its dict, which still holds the original."""

    class StandInModule(types.ModuleType):
        AddChange = property(lambda self: subclass)

    stand_in = StandInModule(module_diff.__name__)
    stand_in.__dict__.update(module_diff.__dict__)
    return stand_in


def module_answering_through_getattr(subclass):
    """A stand-in whose dict lacks the name, so its __getattr__ answers."""
    stand_in = types.ModuleType(module_diff.__name__)
    stand_in.__dict__.update(module_diff.__dict__)
    del stand_in.__dict__["AddChange"]
    stand_in.__getattr__ = lambda name: subclass if name == "AddChange" else None
    return stand_in


@pytest.mark.parametrize("make_module", [module_with_class_property, module_answering_through_getattr])
def test_the_change_class_is_read_as_the_module_answers_it(make_module, tmp_path, monkeypatch):
    subclass = type("AddChange", (module_diff.AddChange,), {})
    monkeypatch.setitem(sys.modules, module_diff.__name__, make_module(subclass))
    assert change_classes(tmp_path, CASES["AddChange"]) == [subclass]
