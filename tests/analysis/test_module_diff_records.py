"""The differ builds its change records directly only while the module's own classes would build
them that way; a subclass in the module's place or a replaced __init__ is called."""

import dataclasses

import pytest

from support.module_models import model_of
from tamberlox.keldro.source_analysis import module_diff
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff

OLD = """
x = 1
def f():
    return 1
v = 1
gone = 2
"""

NEW = """

x = 1
def f():
    return 2
def v():
    pass
b = a = 3
"""

# One record of each kind this pair of versions calls for, by the class the module holds.
KINDS = ["MoveChange", "UpdateChange", "HardUpdateChange", "AddChange", "DeleteChange"]


def diff(tmp_path):
    old = model_of(tmp_path / "old", OLD)
    new = model_of(tmp_path / "new", NEW)
    return ModuleDiff(old=old, new=new).collect_all()


def record_fields(change):
    return {field.name: getattr(change, field.name) for field in dataclasses.fields(change)}


def test_records_are_what_their_classes_build(tmp_path):
    changes = diff(tmp_path)
    assert sorted(type(change).__name__ for change in changes) == sorted(KINDS)
    for change in changes:
        cls = type(change)
        assert cls is getattr(module_diff, cls.__name__)
        rebuilt = cls(**record_fields(change))
        assert change == rebuilt
        assert list(vars(change)) == list(vars(rebuilt))


def replace_init(monkeypatch, request, cls, calls):
    original = cls.__init__

    def init(self, **fields):
        calls.append(type(self).__name__)
        original(self, **fields)

    monkeypatch.setattr(cls, "__init__", init)


def subclass_in_module(monkeypatch, request, cls, calls):
    class Recorded(cls):
        def __init__(self, **fields):
            calls.append(cls.__name__)
            super().__init__(**fields)

    monkeypatch.setattr(module_diff, cls.__name__, Recorded)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("replace", [replace_init, subclass_in_module])
def test_a_replaced_construction_is_called(tmp_path, monkeypatch, request, kind, replace):
    calls = []
    replace(monkeypatch, request, getattr(module_diff, kind), calls)
    changes = diff(tmp_path)
    assert kind in calls
    made = [change for change in changes if type(change).__name__ in (kind, "Recorded")]
    assert made and all(isinstance(change, getattr(module_diff, kind)) for change in made)
    for change in made:
        assert record_fields(change) == record_fields(type(change)(**record_fields(change)))
