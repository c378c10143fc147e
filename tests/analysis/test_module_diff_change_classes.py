"""A differ files its changes under the change classes that the module module_diff holds when the
pass starts, and calls them as they are: a class replaced in the module, the module replaced in
sys.modules, a replaced __init__ or __new__ is what the next pass uses, and each record holds
what its class builds."""

import dataclasses
import sys
import types

import pytest

from support.child import run_python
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


# --- the records the classes build ---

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

# A statement that uses a changed variable runs again.
RERUN_OLD = """
x = 1
print(x)
"""

RERUN_NEW = """
x = 2
print(x)
"""

# The records each pair of versions calls for, by the class the module holds.
PAIRS = {
    "moves, updates, additions, deletions": (
        OLD, NEW, ["MoveChange", "UpdateChange", "HardUpdateChange", "AddChange", "DeleteChange"]),
    "a statement run again": (RERUN_OLD, RERUN_NEW, ["UpdateChange", "ExecChange"]),
}

KINDS = sorted({kind for _, _, kinds in PAIRS.values() for kind in kinds})


def diff_of(tmp_path, old_source, new_source):
    old = model_of(tmp_path / "old", old_source)
    new = model_of(tmp_path / "new", new_source)
    return ModuleDiff(old=old, new=new).collect_all()


def diff(tmp_path):
    """The records of every pair."""
    return [change for number, (old, new, _) in enumerate(PAIRS.values())
            for change in diff_of(tmp_path / str(number), old, new)]


def record_fields(change):
    return {field.name: getattr(change, field.name) for field in dataclasses.fields(change)}


@pytest.mark.parametrize("old, new, kinds", PAIRS.values(), ids=PAIRS)
def test_records_are_what_their_classes_build(tmp_path, old, new, kinds):
    changes = diff_of(tmp_path, old, new)
    assert sorted(type(change).__name__ for change in changes) == sorted(kinds)
    for change in changes:
        cls = type(change)
        assert cls is getattr(module_diff, cls.__name__)
        rebuilt = cls(**record_fields(change))
        assert change == rebuilt
        assert list(vars(change)) == list(vars(rebuilt))


def replace_init(monkeypatch, cls, calls):
    original = cls.__init__

    def init(self, **fields):
        calls.append(type(self).__name__)
        original(self, **fields)

    monkeypatch.setattr(cls, "__init__", init)


def recording_body(self, *, recorded, **fields):
    recorded.append(type(self).__name__)
    for name, value in fields.items():
        setattr(self, name, value)


def change_init_code(monkeypatch, cls, calls):
    """Keeps the class's own __init__ function and gives it another body; the list to record in
    comes as a keyword-only default, as a body without free variables can take it."""
    monkeypatch.setattr(cls.__init__, "__kwdefaults__", {"recorded": calls})
    monkeypatch.setattr(cls.__init__, "__code__", recording_body.__code__)


def subclass_in_module(monkeypatch, cls, calls):
    class Recorded(cls):
        def __init__(self, **fields):
            calls.append(cls.__name__)
            super().__init__(**fields)

    monkeypatch.setattr(module_diff, cls.__name__, Recorded)


def subclass_with_new_in_module(monkeypatch, cls, calls):
    class Recorded(cls):
        def __new__(klass, **fields):
            calls.append(cls.__name__)
            return super().__new__(klass)

    monkeypatch.setattr(module_diff, cls.__name__, Recorded)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "replace", [replace_init, change_init_code, subclass_in_module, subclass_with_new_in_module])
def test_a_replaced_construction_is_called(tmp_path, monkeypatch, kind, replace):
    calls = []
    replace(monkeypatch, getattr(module_diff, kind), calls)
    changes = diff(tmp_path)
    assert kind in calls
    made = [change for change in changes if type(change).__name__ in (kind, "Recorded")]
    assert made and all(isinstance(change, getattr(module_diff, kind)) for change in made)
    for change in made:
        assert record_fields(change) == record_fields(type(change)(**record_fields(change)))


def test_a_new_set_on_the_modules_own_class_is_called():
    """In a child: once a class has had a __new__ of its own, the interpreter keeps calling it
    through the class's lookup even after the attribute goes, so the module's classes here would
    stay changed for the tests after this one."""
    result = run_python(f"""
        import pathlib, tempfile
        from support.module_models import model_of
        from tamberlox.keldro.source_analysis import module_diff
        from tamberlox.keldro.source_analysis.module_diff import ModuleDiff

        calls = []

        def new(cls, **fields):
            calls.append(cls.__name__)
            return object.__new__(cls)

        for kind in {KINDS!r}:
            getattr(module_diff, kind).__new__ = new
        made = []
        with tempfile.TemporaryDirectory() as directory:
            for number, (old, new_text) in enumerate({[(old, new) for old, new, _ in PAIRS.values()]!r}):
                root = pathlib.Path(directory) / str(number)
                changes = ModuleDiff(old=model_of(root / "old", old),
                                     new=model_of(root / "new", new_text)).collect_all()
                made += [type(change).__name__ for change in changes]
        print(sorted(set(calls)) == sorted(set(made)) == {sorted(KINDS)!r})
    """)
    assert result.stdout.split() == ["True"]
