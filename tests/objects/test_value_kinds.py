"""The value kinds on live modules reloaded by real changes: which kind a live value is, and how
variables, __all__, dictionaries and their entries, imports, lists and tuples are updated, added,
deleted and rolled back, checked through references held elsewhere."""

import ast
import gc
import json
import sys
import types

import pytest

from support.live_reload import Harness, rollback
from tamberlox.keldro import public
from tamberlox.keldro.foundation.errors import UserError
from tamberlox.keldro.objects import value_kinds
from tamberlox.keldro.objects.base import ContainerObject, ReloadableObject
from tamberlox.keldro.objects.kind_registry import KindRegistry
from tamberlox.keldro.objects.value_kinds import (
    AllObject,
    DictionaryItemObject,
    DictionaryObject,
    ImportedObject,
    ImportObject,
    LambdaObject,
    IterableObject,
    ListObject,
    NestingFunctionObject,
    TupleObject,
    VariableObject,
)


@pytest.fixture
def harness(tmp_path, monkeypatch):
    running = Harness(tmp_path, monkeypatch)
    yield running
    running.close()


# Classification

CLASSIFIED = """\
import os
import collections
from os import path as op
from collections import OrderedDict
from json import dumps, loads

__all__ = ["n", "d"]
p = os.path
n = 3
s = "text"
nothing = None


class Plain:
    pass


inst = Plain()
d = {"a": 1, "k": {"x": 2}}
lst = [1, 2]
tup = (1, 2)
Point = collections.namedtuple("Point", "x y")
pt = Point(1, 2)
"""

KINDS = [
    ("os", ImportObject),
    ("p", ImportObject),
    ("op", ImportedObject),
    ("OrderedDict", ImportedObject),
    ("dumps", ImportedObject),
    ("__all__", AllObject),
    ("n", VariableObject),
    ("s", VariableObject),
    ("nothing", VariableObject),
    ("inst", VariableObject),
    ("d", DictionaryObject),
    ("d.a", DictionaryItemObject),
    ("d.k", DictionaryObject),
    ("d.k.x", DictionaryItemObject),
    ("lst", ListObject),
    ("tup", TupleObject),
    ("pt", TupleObject),
]


@pytest.mark.parametrize("relative_name, kind", KINDS)
def test_each_value_is_of_its_kind(harness, relative_name, kind):
    live = harness.load(CLASSIFIED)
    obj = live.obj(relative_name)
    assert type(obj) is kind
    assert obj.module is live.module


def test_the_keys_and_values_of_the_objects(harness):
    live = harness.load(CLASSIFIED)
    entry = live.obj("d.k.x")
    assert (entry.key, entry.py_obj) == ("x", 2)
    assert entry.parent is live.obj("d.k")
    assert live.obj("d.k").py_obj is live.ns["d"]["k"]
    assert live.obj("lst").py_obj is live.ns["lst"]
    assert (live.obj("tup").key, live.obj("tup").parent) == ("tup", live.module)


def test_priorities_order_the_kinds_of_a_module(harness):
    children = harness.core.kind_registry.children_by_parent[harness.module_kind]
    ours = [kind for kind in children if kind.__module__ == value_kinds.__name__]
    assert ours == [
        ImportedObject,
        ImportObject,
        AllObject,
        DictionaryObject,
        ListObject,
        TupleObject,
        LambdaObject,
        NestingFunctionObject,
        VariableObject,
    ]
    inside_dict = harness.core.kind_registry.children_by_parent[DictionaryObject]
    assert inside_dict[:2] == [DictionaryObject, DictionaryItemObject]


def test_the_abstract_iterable_is_no_kind_of_its_own():
    registry = KindRegistry()
    assert IterableObject not in registry.kinds
    assert {ListObject, TupleObject} <= registry.kinds
    assert issubclass(ListObject, IterableObject) and issubclass(IterableObject, ContainerObject)


def test_parent_types_read_the_kinds_of_other_modules_at_the_call(harness):
    module_kind, class_kind = harness.module_kind, harness.class_kind
    assert VariableObject.parent_types() == [
        module_kind,
        ListObject,
        TupleObject,
        DictionaryObject,
        class_kind,
    ]
    assert AllObject.parent_types() == [module_kind]
    assert ImportObject.parent_types() == ImportedObject.parent_types() == [module_kind]
    assert ListObject.parent_types() == TupleObject.parent_types() == [module_kind, class_kind]
    assert DictionaryObject.parent_types() == [ContainerObject]
    assert DictionaryItemObject.parent_types() == [DictionaryObject]


PUBLIC = [
    ("os", public.Import),
    ("op", public.Imported),
    ("__all__", public.All),
    ("n", public.Variable),
    ("d", public.Dictionary),
    ("d.a", public.Object),
    ("lst", public.List),
    ("tup", public.Tuple),
]


@pytest.mark.parametrize("relative_name, public_type", PUBLIC)
def test_public_views(harness, relative_name, public_type):
    live = harness.load(CLASSIFIED)
    obj = live.obj(relative_name)
    view = obj.to_public()
    assert type(view) is public_type
    assert view.py_obj is obj.py_obj
    assert view.name == obj.member.name


def test_all_object_is_recognised_by_its_class(harness):
    live = harness.load(CLASSIFIED)
    obj = live.obj("__all__")
    assert isinstance(obj, AllObject) and isinstance(obj, ReloadableObject)
    assert not isinstance(live.obj("lst"), AllObject)
    # only the key decides, whatever the value
    assert AllObject.matches(live.member("__all__"), object(), None)
    assert not AllObject.matches(live.member("n"), ["n"], None)


def test_kinds_compare_by_identity(harness):
    live = harness.load(CLASSIFIED)
    member = live.member("n")
    one = VariableObject.create(member, 3, live.module, "n")
    other = VariableObject.create(member, 3, live.module, "n")
    assert one != other and one == one
    assert len({one, other}) == 2


# Variables


VARIABLES = """\
events = []
counter = 0
label = "old"
value = events.append("ran") or 1
"""


def test_changing_a_variable_rebinds_it_and_keeps_the_other_names(harness):
    live = harness.load(VARIABLES)
    events = live.ns["events"]
    live.ns["counter"] = 41
    live.ns["added_at_run_time"] = "kept"
    live.reload(VARIABLES.replace('label = "old"', 'label = "new"'))
    assert live.ns["label"] == "new"
    assert live.ns["counter"] == 41
    assert live.ns["added_at_run_time"] == "kept"
    assert live.ns["events"] is events


def test_a_statement_with_side_effects_repeats_them(harness):
    live = harness.load(VARIABLES)
    actions = live.reload(VARIABLES.replace('or 1', 'or 2'))
    assert live.ns["value"] == 2
    assert live.ns["events"] == ["ran", "ran"]
    assert [type(a) for a in actions] == [VariableObject.Update]
    assert actions[0].to_public().__class__ is public.Update


def test_rolling_back_a_variable_update(harness):
    live = harness.load(VARIABLES)
    actions = live.reload(VARIABLES.replace('label = "old"', 'label = "new"'))
    rollback(actions)
    assert live.ns["label"] == "old"


def test_a_failing_statement_leaves_every_name(harness):
    live = harness.load(VARIABLES)
    before = dict(live.ns)
    with pytest.raises(UserError):
        live.reload(VARIABLES.replace('label = "old"', "label = 1 / 0"))
    assert live.ns == before


def test_removing_a_variable_and_undoing_it(harness):
    live = harness.load(VARIABLES)
    live.ns["label"] = "changed at run time"
    actions = live.reload(VARIABLES.replace('label = "old"\n', ""))
    assert [type(a) for a in actions] == [ReloadableObject.Delete]
    assert "label" not in live.ns
    rollback(actions)
    assert live.ns["label"] == "changed at run time"


def test_removing_a_variable_the_program_removed_goes_on(harness):
    live = harness.load(VARIABLES)
    actions = live.plan(VARIABLES.replace('label = "old"\n', ""))
    del live.ns["label"]
    live.run(actions)
    assert "label" not in live.ns


def test_a_variable_that_becomes_a_function(harness):
    live = harness.load(VARIABLES)
    edited = VARIABLES.replace('label = "old"', "def label():\n    return counter")
    actions = live.reload(edited)
    assert [a.name for a in actions] == ["Delete", "Add"]
    assert live.ns["label"]() == 0
    rollback(actions)
    assert live.ns["label"] == "old"


# __all__


EXPORTS = """\
__all__ = ["a"]
a = 1
b = 2
"""


def test_editing_all_rebinds_it_through_the_all_object(harness):
    live = harness.load(EXPORTS)
    actions = live.reload(EXPORTS.replace('["a"]', '["a", "b"]'))
    assert live.ns["__all__"] == ["a", "b"]
    [update] = actions
    assert isinstance(update.obj, AllObject)
    assert type(update.obj.to_public()) is public.All
    rollback(actions)
    assert live.ns["__all__"] == ["a"]


def test_removing_all(harness):
    live = harness.load(EXPORTS)
    actions = live.reload(EXPORTS.replace('__all__ = ["a"]\n', ""))
    assert isinstance(actions[0].obj, AllObject)
    assert "__all__" not in live.ns
    rollback(actions)
    assert live.ns["__all__"] == ["a"]


# Dictionaries


class RecordingDict(dict):
    """A dict that records the operations made on it, and its states."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []
        self.states = []

    def _record(self, name):
        self.calls.append(name)
        self.states.append(dict(self))

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        self._record("setitem")

    def __delitem__(self, key):
        super().__delitem__(key)
        self._record("delitem")

    def clear(self):
        super().clear()
        self._record("clear")

    def update(self, *args, **kwargs):
        super().update(*args, **kwargs)
        self._record("update")


DICTIONARY = """\
x = 10
d = {"x": 1, "b": x}
"""


def holder_of(value):
    """A namespace elsewhere that holds the value, as another module importing it would."""
    other = types.ModuleType("holder")
    other.d = value
    return other


def test_adding_an_entry_keeps_the_dict_and_its_run_time_keys(harness):
    live = harness.load(DICTIONARY)
    d = live.ns["d"]
    other = holder_of(d)
    d["run_time"] = "kept"
    live.ns["x"] = 11
    actions = live.reload(DICTIONARY.replace('"b": x}', '"b": x, "c": x}'))
    assert [type(a) for a in actions] == [DictionaryObject.Add]
    assert other.d is d is live.ns["d"]
    assert d == {"x": 1, "b": 10, "run_time": "kept", "c": 11}
    assert type(actions[0].to_public()) is public.Update


def test_a_new_entry_before_the_others_goes_to_the_end(harness):
    live = harness.load(DICTIONARY)
    live.reload(DICTIONARY.replace('d = {"x"', 'd = {"first": 0, "x"'))
    assert list(live.ns["d"]) == ["x", "b", "first"]


def test_changing_a_value_replaces_it_in_place(harness):
    live = harness.load('d = {"a": 1, "b": 2, "c": 3}\n')
    d = live.ns["d"]
    actions = live.reload('d = {"a": 1, "b": 20, "c": 3}\n')
    assert [type(a) for a in actions] == [DictionaryItemObject.Update]
    assert list(d.items()) == [("a", 1), ("b", 20), ("c", 3)]
    assert live.ns["d"] is d
    rollback(actions)
    assert list(d.items()) == [("a", 1), ("b", 2), ("c", 3)]


def test_names_in_an_entry_read_the_dicts_own_entries_first(harness):
    # editing an entry evaluates among the dict's entries; adding one, in the module
    live = harness.load(DICTIONARY)
    live.reload(DICTIONARY.replace('"b": x}', '"b": x + 0}'))
    assert live.ns["d"]["b"] == 1
    live = harness.load(DICTIONARY, name="valmod_two")
    live.reload(DICTIONARY.replace('"b": x}', '"b": x, "c": x}'))
    assert live.ns["d"]["c"] == 10


def test_a_key_written_as_a_name_is_looked_up_by_its_current_value(harness):
    source = 'K = "a"\nd = {K: 1}\n'
    live = harness.load(source)
    live.ns["K"] = "z"
    entry = live.obj("d.K")
    assert (entry.key, entry.py_obj) == ("z", None)
    live.reload(source.replace("{K: 1}", "{K: 2}"))
    assert live.ns["d"] == {"a": 1, "z": 2}


def test_removing_an_entry_and_undoing_it(harness):
    live = harness.load('d = {"a": 1, "b": 2}\n')
    d = live.ns["d"]
    actions = live.reload('d = {"b": 2}\n')
    assert [type(a) for a in actions] == [DictionaryItemObject.Delete]
    assert d == {"b": 2}
    rollback(actions)
    assert d == {"b": 2, "a": 1}


def test_removing_an_entry_the_program_removed_fails_and_adds_nothing(harness):
    live = harness.load('d = {"a": 1, "b": 2}\n')
    d = live.ns["d"]
    del d["a"]
    with pytest.raises(KeyError):
        live.reload('d = {"b": 2}\n')
    assert d == {"b": 2}


def test_a_nested_display_updates_the_inner_dict_in_place(harness):
    source = 'd = {"k": {"x": 1, "y": 2}, "z": 0}\n'
    live = harness.load(source)
    inner = live.ns["d"]["k"]
    assert type(live.obj("d.k")) is DictionaryObject
    live.reload(source.replace('"x": 1', '"x": 5'))
    assert live.ns["d"]["k"] is inner
    assert inner == {"x": 5, "y": 2}


def test_a_failing_added_entry_leaves_the_dict_unchanged(harness):
    live = harness.load(DICTIONARY)
    d = live.ns["d"]
    with pytest.raises(UserError):
        live.reload(DICTIONARY.replace('"b": x}', '"b": x, "c": 1, "e": 1 / 0}'))
    assert d == {"x": 1, "b": 10}


def test_a_live_dict_is_restored_by_its_delta(harness):
    source = 'd = {"a": 1, "b": 2}\n'
    live = harness.load(source)
    d = live.ns["d"] = RecordingDict(live.ns["d"])
    assert type(live.obj("d")) is DictionaryObject
    actions = live.plan('d = {"a": 1, "b": 20, "c": 3}\n')
    d["run_time"] = 1
    live.run(actions)
    assert d == {"a": 1, "b": 20, "run_time": 1, "c": 3}
    rollback(actions)
    assert live.ns["d"] is d
    assert d == {"a": 1, "b": 2, "run_time": 1}
    assert "clear" not in d.calls
    # every state on the way holds the entries that no action changed
    assert all(state["a"] == 1 and state["run_time"] == 1 for state in d.states)


@pytest.mark.parametrize(
    "source, edited, expected",
    [
        ("d = dict(a=1)\n", "d = dict(a=2)\n", {"a": 2}),
        ('d = {"k": dict(x=1)}\n', 'd = {"k": dict(x=2)}\n', {"k": {"x": 2}}),
    ],
)
def test_a_dict_bound_by_another_expression_is_updated(harness, source, edited, expected):
    # no display, so no entries in the model that would carry the edit
    live = harness.load(source)
    before = dict(live.ns["d"])
    actions = live.reload(edited)
    assert len(actions) == 1
    assert live.ns["d"] == expected
    rollback(actions)
    assert live.ns["d"] == before


def test_the_dictionary_snapshot_is_taken_when_the_action_runs(harness):
    live = harness.load('d = {"a": 1}\n')
    d = live.ns["d"]
    [add] = live.plan('d = {"a": 1, "b": 2}\n')
    d["before_reload"] = 0
    live.run([add])
    rollback([add])
    assert d == {"a": 1, "before_reload": 0}


# Imports


IMPORTS = """\
import os
import json as x
from os import sep as s
from os import path, sep
p = os.path
"""


def test_changing_an_import_binds_the_new_module_and_leaves_the_old_one(harness):
    import csv

    live = harness.load(IMPORTS)
    loaded_json = sys.modules["json"]
    actions = live.reload(IMPORTS.replace("import json as x", "import csv as x"))
    assert [type(a.obj) for a in actions] == [ImportObject]
    assert live.ns["x"] is csv
    assert sys.modules["json"] is loaded_json is json
    rollback(actions)
    assert live.ns["x"] is json


def test_changing_a_from_import_binds_what_the_new_module_offers(harness):
    live = harness.load(IMPORTS)
    actions = live.reload(IMPORTS.replace("from os import sep as s", "from json import dumps as s"))
    assert [type(a.obj) for a in actions] == [ImportedObject]
    assert live.ns["s"] is json.dumps
    rollback(actions)
    assert live.ns["s"] == __import__("os").sep


@pytest.mark.parametrize(
    "removed, name, stays",
    [
        ("import os\n", "os", True),
        ("p = os.path\n", "p", True),
        ("from os import sep as s\n", "s", False),
    ],
)
def test_removing_an_import(harness, removed, name, stays):
    live = harness.load(IMPORTS)
    value = live.ns[name]
    actions = live.reload(IMPORTS.replace(removed, ""))
    assert (name in live.ns) is stays
    rollback(actions)
    assert live.ns[name] is value


def test_an_import_of_a_missing_module_fails_and_keeps_the_old_value(harness):
    live = harness.load(IMPORTS)
    before = dict(live.ns)
    with pytest.raises(BaseException) as raised:
        live.reload(IMPORTS.replace("import json as x", "import no_such_module_here as x"))
    assert "no_such_module_here" in str(raised.value) + str(raised.value.__cause__)
    assert live.ns == before


def test_a_from_import_of_several_names_sets_them_all_again(harness):
    live = harness.load(IMPORTS)
    live.ns["sep"] = "changed"
    live.reload(IMPORTS.replace("from os import path, sep", "from os import path, sep, curdir"))
    assert live.ns["sep"] == __import__("os").sep
    assert live.ns["curdir"] == __import__("os").curdir


def test_a_star_import_is_no_imported_object(harness):
    live = harness.load("from os.path import *\nimport os.path\n")
    assert live.obj("*") is None
    assert type(live.obj("os")) is ImportObject
    assert not ImportedObject.matches(live.member("*"), None, None)


def test_import_kinds_live_only_in_a_module(harness):
    live = harness.load("class C:\n    import os\n")
    assert type(live.obj("C")) is harness.class_kind
    assert type(live.obj("C.os")) is VariableObject


# Lists


LISTS = """\
x = [1, 2]
y = 3
"""


def test_a_changed_list_keeps_its_identity(harness):
    live = harness.load(LISTS)
    x = live.ns["x"]
    other = holder_of(x)
    instance = types.SimpleNamespace(items=x)
    actions = live.reload(LISTS.replace("[1, 2]", "[1, 2, y]"))
    assert [type(a) for a in actions] == [ListObject.Update]
    assert live.ns["x"] is x is other.d is instance.items
    assert x == [1, 2, 3]
    rollback(actions)
    assert live.ns["x"] is x
    assert x == [1, 2]


@pytest.mark.parametrize(
    "value, items",
    [("(7, 8)", [7, 8]), ("(i * 2 for i in range(3))", [0, 2, 4])],
)
def test_any_iterable_value_fills_the_same_list(harness, value, items):
    live = harness.load(LISTS)
    x = live.ns["x"]
    live.reload(LISTS.replace("[1, 2]", value))
    assert live.ns["x"] is x
    assert x == items


RECORDED = """\
STATES = []


class Recording(list):
    def _record(self):
        STATES.append(list(self))

    def clear(self):
        super().clear()
        self._record()

    def extend(self, items):
        super().extend(items)
        self._record()

    def __setitem__(self, index, value):
        super().__setitem__(index, value)
        self._record()

    def __delitem__(self, index):
        super().__delitem__(index)
        self._record()


def broken():
    yield 5
    raise ValueError("no more")


x = Recording([1, 2])
"""


def test_a_list_is_never_empty_on_its_way_to_the_new_items(harness):
    live = harness.load(RECORDED)
    x = live.ns["x"]
    states = live.ns["STATES"]
    actions = live.reload(RECORDED.replace("Recording([1, 2])", "Recording([3, 4, 5])"))
    assert [type(a) for a in actions] == [ListObject.Update]
    assert x == [3, 4, 5] and live.ns["x"] is x
    rollback(actions)
    assert x == [1, 2]
    recorded = states[:]
    assert recorded == [[3, 4, 5], [1, 2]]


@pytest.mark.parametrize("value", ["Recording(1 / 0)", "broken()"])
def test_a_failing_new_value_leaves_the_list_intact(harness, value):
    live = harness.load(RECORDED)
    x = live.ns["x"]
    with pytest.raises(BaseException):
        live.reload(RECORDED.replace("Recording([1, 2])", value))
    assert live.ns["x"] is x
    assert x == [1, 2]
    assert live.ns["STATES"] == []


def test_the_list_snapshot_is_taken_when_the_update_runs(harness):
    live = harness.load(LISTS)
    x = live.ns["x"]
    [update] = live.plan(LISTS.replace("[1, 2]", "[9]"))
    x.append("before reload")
    live.run([update])
    rollback([update])
    assert x == [1, 2, "before reload"]


def test_a_list_in_a_class_body(harness):
    source = "class C:\n    items = [1]\n"
    live = harness.load(source)
    items = live.ns["C"].items
    live.reload(source.replace("[1]", "[1, 2]"))
    assert live.ns["C"].items is items
    assert items == [1, 2]


def test_nothing_inside_a_list_or_tuple_is_an_object(harness):
    live = harness.load("x = [1, 2]\nt = (1, 2)\n")
    for name in ("x", "t"):
        obj = live.obj(name)
        assert obj.namespace_dict() == {0: 1, 1: 2}
        assert obj.child_for(live.member(name)) is None
        assert obj.find_child(live.member(name)) is None
        assert obj.on_add(None) == []


def test_the_all_list_is_no_list_object(harness):
    live = harness.load('__all__ = ["a"]\na = 1\n')
    assert type(live.obj("__all__")) is AllObject


# Tuples


TUPLES = """\
MARK = object()
T = (1, MARK)
"""


def running_reader(value):
    """A suspended generator whose frame holds the value in a local variable."""

    def reader():
        held = value
        yield
        yield held

    frame_holder = reader()
    next(frame_holder)
    return frame_holder


def test_a_changed_tuple_replaces_the_old_one_in_every_namespace(harness):
    live = harness.load(TUPLES)
    old = live.ns["T"]
    other = holder_of(old)
    instance = types.SimpleNamespace(t=old)
    in_a_list = [old]
    debugger = {"__py_debug_temp_var_1": old}
    reader = running_reader(old)
    actions = live.reload(TUPLES.replace("(1, MARK)", "(1, MARK, 3)"))
    assert [type(a) for a in actions] == [TupleObject.DeepUpdate]
    new = live.ns["T"]
    assert new == (1, live.ns["MARK"], 3)
    assert other.d is new and instance.t is new
    assert in_a_list[0] is old
    assert debugger["__py_debug_temp_var_1"] is old
    assert next(reader) is old
    assert type(actions[0].to_public()) is public.DeepUpdate
    rollback(actions)
    assert live.ns["T"] is old and other.d is old and instance.t is old


def test_a_tuple_of_constants_is_rebound_in_its_module(harness):
    live = harness.load("T = (1, 2)\n")
    actions = live.reload("T = (1, 2, 3)\n")
    assert live.ns["T"] == (1, 2, 3)
    rollback(actions)
    assert live.ns["T"] == (1, 2)


def test_a_named_tuple_is_replaced(harness):
    source = "import collections\nP = collections.namedtuple('P', 'a b')\np = P(1, 2)\n"
    live = harness.load(source)
    assert type(live.obj("p")) is TupleObject
    live.reload(source.replace("P(1, 2)", "P(3, 4)"))
    assert live.ns["p"] == (3, 4) and type(live.ns["p"]) is live.ns["P"]


def test_a_failing_tuple_statement_changes_nothing(harness):
    live = harness.load(TUPLES)
    old = live.ns["T"]
    with pytest.raises(UserError):
        live.reload(TUPLES.replace("(1, MARK)", "(1, 1 / 0)"))
    assert live.ns["T"] is old
