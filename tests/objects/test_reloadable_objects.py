"""Reloadable objects on live modules: the class-level answers of a kind, the translation of
change records into actions, and the three generic actions (update, delete, deep update) with
their rollbacks."""

import abc
import ast
import dataclasses
import gc
import inspect
import os
import sys
import types

import pytest

from support.containers import LiveSource, ModuleContainer
from tamberlox.keldro import public
from tamberlox.keldro.foundation.errors import UserError
from tamberlox.keldro.objects import base
from tamberlox.keldro.objects.base import (
    ACTION_DATACLASS_OPTIONS,
    OBJECT_DATACLASS_OPTIONS,
    BaseObject,
    ReloadableObject,
    ReloadAction,
    StatefulAction,
)
from tamberlox.keldro.source_analysis.module_diff import (
    AddChange,
    DeleteChange,
    ExecChange,
    HardUpdateChange,
    MoveChange,
    UpdateChange,
)

Update = ReloadableObject.Update
Delete = ReloadableObject.Delete
DeepUpdate = ReloadableObject.DeepUpdate
FrameLocal = DeepUpdate.FrameLocal

SOURCE = """\
counter = 0


def f():
    return "old"


def make_closure():
    def inner():
        return f()

    return inner


class Holder:
    def __init__(self, callback):
        self.callback = callback

    def method(self):
        return "old method"


x = 1
gone = "here"
"""

# The same file after an edit of f and of x.
EDITED = SOURCE.replace('return "old"', 'return "new"').replace("x = 1", "x = 2")


@pytest.fixture
def source(tmp_path, request):
    live = LiveSource(tmp_path, "reload_target_" + request.node.name.split("[")[0], SOURCE)
    yield live
    live.close()


def new_member(source, relative_name, text=EDITED):
    return source.member(relative_name, source.edited(text))


class Value:
    """A value the collector tracks, as the developer's objects are: a mapping that holds only
    untracked values is untracked itself and never among the referrers of anything."""


def namespace_state(namespace):
    """What a namespace binds, by identity."""
    return {name: id(value) for name, value in namespace.items()}


@dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
class FunctionKind(ReloadableObject):
    """A kind that replaces its function wholesale and re-points what still refers to it."""

    type_name = "Function"

    @dataclasses.dataclass(**ACTION_DATACLASS_OPTIONS)
    class DeepUpdate(ReloadableObject.DeepUpdate):
        def execute(self):
            result = self.parent.exec_stmt(self.new.block.node)
            self.replaced = result.namespace[self.obj.key]
            self.replace_references(self.obj.py_obj, self.replaced)


# Shape of the records


def test_record_shapes():
    assert ReloadableObject.__bases__ == (BaseObject, abc.ABC)
    assert [f.name for f in dataclasses.fields(ReloadableObject)] == [
        "module",
        "py_obj",
        "member",
        "parent",
        "key",
    ]
    assert ReloadableObject.type_name == "Object"
    assert BaseObject.type_name == "BaseObject"
    for action, fields, parameters, name in [
        (
            Update,
            ["new", "parent", "namespace_snapshot", "namespace_owner"],
            ["obj", "new"],
            "Update",
        ),
        (Delete, ["parent"], ["obj"], "Delete"),
        (DeepUpdate, ["new", "parent", "frame_locals"], ["obj", "new"], "DeepUpdate"),
    ]:
        assert action.__bases__ == (ReloadAction,)
        assert [f.name for f in dataclasses.fields(action)] == [
            "obj",
            "start_line",
            "end_line",
            "blink",
        ] + fields
        assert list(inspect.signature(action).parameters) == parameters
        assert action.name == name
        assert action.__qualname__ == "ReloadableObject." + name
        assert action.__module__ == "tamberlox.keldro.objects.base"
    assert FrameLocal.__bases__ == (object,)
    assert FrameLocal.__qualname__ == "ReloadableObject.DeepUpdate.FrameLocal"
    assert list(inspect.signature(FrameLocal).parameters) == [
        "py_obj",
        "locals",
        "key",
        "value",
        "action",
    ]
    # The nested actions come first in the class, in this order.
    assert [n for n in vars(ReloadableObject) if n in ("Update", "Delete", "DeepUpdate")] == [
        "Update",
        "Delete",
        "DeepUpdate",
    ]
    assert list(vars(ReloadableObject)).index("DeepUpdate") < list(
        vars(ReloadableObject)
    ).index("__post_init__")


def test_objects_compare_by_identity_and_records_by_fields(source):
    first, second = source.view("f"), source.view("f")
    assert first == first and first != second
    assert len({first, second}) == 2
    record = FrameLocal({}, {}, "k", 1, None)
    assert record == FrameLocal({}, {}, "k", 1, None)
    assert record != FrameLocal({}, {}, "k", 2, None)
    assert repr(record).startswith("ReloadableObject.DeepUpdate.FrameLocal(py_obj={}")
    with pytest.raises(TypeError):
        hash(record)


def test_class_questions(monkeypatch):
    assert ReloadableObject.priority() == 1
    with pytest.raises(NotImplementedError) as raised:
        ReloadableObject.matches(member=None, py_obj=None, container=None)
    assert raised.value.args == ()
    container_kind = type("ContainerObject", (), {})
    monkeypatch.setattr(base, "ContainerObject", container_kind, raising=False)
    first = ReloadableObject.parent_types()
    assert first == [container_kind]
    first.append(int)
    assert ReloadableObject.parent_types() == [container_kind]


def test_create_builds_the_kind_it_is_called_on(source):
    member = source.member("f")
    obj = FunctionKind.create(member=member, py_obj=source.live.f, parent=source.container, key="f")
    assert type(obj) is FunctionKind
    assert (obj.module, obj.py_obj, obj.member, obj.parent, obj.key) == (
        source.container,
        source.live.f,
        member,
        source.container,
        "f",
    )


# From change records to actions


def changes(source):
    old, new = source.member("x"), new_member(source, "x")
    node = new.block.node
    return {
        "move": MoveChange(old, new),
        "hard": HardUpdateChange(old, new, node),
        "update": UpdateChange(old, new, node),
        "delete": DeleteChange(old, source.model),
        "exec": ExecChange(source.model, node),
        "add": AddChange(source.model, node, source.model, [new]),
    }


@pytest.mark.parametrize(
    "change, kinds",
    [
        ("move", []),
        ("hard", [Delete, ModuleContainer.Add]),
        ("update", [Update]),
        ("delete", [Delete]),
        ("exec", []),
        ("add", []),
    ],
)
def test_actions_for_each_change(source, change, kinds):
    obj = source.view("x")
    record = changes(source)[change]
    actions = obj.actions_for(record)
    assert [type(a) for a in actions] == kinds
    assert all(a.obj is obj for a in actions if type(a) in (Update, Delete))
    if change == "update":
        assert actions[0].new is record.new
    if change == "hard":
        add = actions[1]
        assert add.obj is source.container
        assert (add.old_member, add.new, add.node) == (obj.member, record.new, record.node)
        assert add.added == [record.new]


def test_a_kind_gets_its_own_nested_actions_from_the_inherited_operations(source):
    seen = []

    @dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
    class Kind(ReloadableObject):
        @dataclasses.dataclass(**ACTION_DATACLASS_OPTIONS)
        class Update(ReloadableObject.Update):
            pass

        @dataclasses.dataclass(**ACTION_DATACLASS_OPTIONS)
        class Delete(ReloadableObject.Delete):
            pass

        @dataclasses.dataclass(**ACTION_DATACLASS_OPTIONS)
        class DeepUpdate(ReloadableObject.DeepUpdate):
            @dataclasses.dataclass
            class FrameLocal(ReloadableObject.DeepUpdate.FrameLocal):
                def restore(self):
                    seen.append(self.key)
                    super().restore()

    obj = source.view("x", kind=Kind)
    records = changes(source)
    assert [type(a) for a in obj.actions_for(records["update"])] == [Kind.Update]
    assert [type(a) for a in obj.actions_for(records["delete"])] == [Kind.Delete]
    assert [type(a) for a in obj.actions_for(records["hard"])] == [Kind.Delete, ModuleContainer.Add]
    deep = Kind.DeepUpdate(obj, records["update"].new)
    old, holder = [1], {}
    holder["held"] = old
    deep.replace_references(old, [2])
    assert [type(r) for r in deep.frame_locals] == [Kind.DeepUpdate.FrameLocal]
    deep.rollback()
    assert seen == ["held"] and holder["held"] is old


# Update


def test_update_runs_the_new_definition_and_its_rollback_puts_back_the_old(source, core):
    old_f = source.live.f
    imported = {}
    exec("from %s import f" % source.name, imported)
    callbacks = [old_f]
    bound = types.MethodType(old_f, source.live.Holder(None))
    closure = source.live.make_closure()
    action = source.view("f").actions_for(changes_for_f(source))[0]
    assert (action.start_line, action.end_line) == (4, 5)
    action.run()
    assert core.reported == [action]
    assert source.live.f() == "new" and source.live.f is not old_f
    assert source.live.f.__globals__ is source.live.__dict__
    # An update rebinds the name in its container only; references held elsewhere stay.
    assert imported["f"] is old_f and callbacks == [old_f] and bound.__func__ is old_f
    assert closure() == "new"  # it reads f from the module's globals at each call
    action.rollback()
    assert source.live.f is old_f


def changes_for_f(source):
    old, new = source.member("f"), new_member(source, "f")
    return UpdateChange(old, new, new.block.node)


def test_update_adopts_every_name_its_statement_binds_and_unbinds(source, core):
    text = EDITED.replace("x = 2", 'x = locals().pop("gone") + str(extra := 10)')
    live = source.live.__dict__
    before = namespace_state(live)
    action = Update(source.view("x"), new_member(source, "x", text))
    action.run()
    assert (live["x"], live["extra"]) == ("here10", 10)
    assert "gone" not in live
    action.rollback()
    assert namespace_state(live) == before
    assert live["gone"] == "here"


def test_update_keeps_what_its_statement_wrote_to_the_module_globals(source, core):
    """Only what the statement bound in its own copy is applied over the live namespace."""
    text = EDITED.replace(
        "x = 2", 'x = globals().update(counter=5, written="by the statement") or 2'
    )
    live = source.live.__dict__
    before = namespace_state(live)
    action = Update(source.view("x"), new_member(source, "x", text))
    action.run()
    assert (live["x"], live["counter"], live["written"]) == (2, 5, "by the statement")
    action.rollback()
    assert namespace_state(live) == before


def test_update_keeps_names_other_code_wrote_while_it_ran(source, core):
    live = source.live.__dict__
    action = Update(source.view("x"), new_member(source, "x"))
    container = source.container
    original = container.exec_stmt

    def exec_stmt(node):
        result = original(node)
        live["counter"] = 7  # another thread of the program, while the statement ran
        return result

    container.exec_stmt = exec_stmt
    action.run()
    assert (live["x"], live["counter"]) == (2, 7)


def test_updates_snapshot_when_they_run_not_when_they_are_made(source, core):
    live = source.live.__dict__
    before_both = namespace_state(live)
    first = Update(source.view("x"), new_member(source, "x"))
    second = Update(source.view("f"), new_member(source, "f"))
    assert first.namespace_snapshot is None and second.namespace_snapshot is None
    live["by_a_hook"] = "before reload"  # a before-reload function runs after the planning
    first.run()
    after_first = namespace_state(live)
    second.run()
    second.rollback()
    assert namespace_state(live) == after_first
    first.rollback()
    assert live["by_a_hook"] == "before reload"
    del live["by_a_hook"]
    assert namespace_state(live) == before_both


def test_an_update_that_never_ran_has_nothing_to_roll_back(source):
    live = source.live.__dict__
    before = namespace_state(live)
    action = Update(source.view("x"), new_member(source, "x"))
    live["later"] = 1
    action.rollback()
    assert live["later"] == 1
    del live["later"]
    assert namespace_state(live) == before


def test_a_failing_statement_leaves_the_namespace_as_it_was(source, core):
    text = EDITED.replace("x = 2", "x = 1 / 0")
    live = source.live.__dict__
    before = namespace_state(live)
    action = Update(source.view("x"), new_member(source, "x", text))
    with pytest.raises(UserError):
        action.run()
    assert namespace_state(live) == before
    assert core.reported == []


def test_update_owner_is_the_parent_or_else_the_module(source):
    obj = source.view("x")
    action = Update(obj, new_member(source, "x"))
    assert action.parent is source.container and action.namespace_owner is source.container
    orphan = ReloadableObject(source.container, 1, obj.member, None, "x")
    action = Update(orphan, new_member(source, "x"))
    assert action.parent is None and action.namespace_owner is source.container


def test_aliases_read_the_fields(source, core):
    action = Update(source.view("x"), new_member(source, "x"))
    action.run()
    assert action.target is action.namespace_owner
    assert action.snapshot is action.namespace_snapshot
    deep = DeepUpdate(source.view("f"), new_member(source, "f"))
    assert deep.records is deep.frame_locals
    for obj, name in [(action, "target"), (action, "snapshot"), (deep, "records")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, None)
    stateful = StatefulAction(source.view("x"))
    stateful.namespace_owner = source.container
    stateful.prepare()
    assert stateful.target is source.container and stateful.snapshot is stateful.namespace_snapshot


# Delete


def test_delete_and_its_rollback(source, core):
    old_f = source.live.f
    obj = source.view("f")
    action = Delete(obj)
    assert action.parent is source.container
    action.run()
    assert not hasattr(source.live, "f")
    assert core.reported == [action]
    action.rollback()
    assert source.live.f is old_f


def test_delete_of_a_missing_attribute_is_left_to_the_container(source, core):
    obj = source.view("x")
    del source.live.x
    Delete(obj).run()
    assert source.container.deleted_missing == [obj]


class Block:
    def __init__(self, start_line, end_line, node):
        self.start_line, self.end_line, self.node = start_line, end_line, node


class Member:
    def __init__(self, block):
        self.block = block
        self.relative_name = "a.b"
        self.full_name = "pkg.a.b"


@pytest.mark.parametrize(
    "block_lines, node_end, text",
    [((3, 9), 5, "(3-5)"), ((3, 3), 7, "(3-7)"), ((4, 8), 4, "(4)")],
)
def test_delete_is_described_by_the_old_block_and_the_end_of_its_node(block_lines, node_end, text):
    node = ast.Pass(lineno=block_lines[0], end_lineno=node_end)
    obj = ReloadableObject(None, None, Member(Block(*block_lines, node)), None, "b")
    action = Delete(obj)
    assert action.describe() == "Delete Object: a.b" + text
    assert repr(action) == action.describe()


def test_public_views(source):
    obj = source.view("f")
    new = new_member(source, "f")
    for action, kind in [
        (Update(obj, new), public.Update),
        (DeepUpdate(obj, new), public.DeepUpdate),
        (Delete(obj), public.Action),
    ]:
        shown = action.to_public()
        assert type(shown) is kind
        assert shown.obj.py_obj is source.live.f
        assert shown.obj.fullname == source.name + ".f"
    assert type(obj.to_public()) is public.Object


# Deep update


def test_deep_update_execute_is_the_kinds(source):
    with pytest.raises(NotImplementedError) as raised:
        DeepUpdate(source.view("f"), new_member(source, "f")).execute()
    assert raised.value.args == ()


def test_deep_update_of_a_function_seen_from_elsewhere(source, core):
    live = source.live.__dict__
    old_f = source.live.f
    imported = {}
    exec("from %s import f" % source.name, imported)
    holder = source.live.Holder(old_f)
    source.live.Holder.stored = old_f
    callbacks = [old_f]
    bound = types.MethodType(old_f, holder)
    cell = (lambda: old_f).__closure__[0]
    action = FunctionKind.DeepUpdate(source.view("f", kind=FunctionKind), new_member(source, "f"))
    before = namespace_state(live)
    action.run()
    new_f = action.replaced
    assert new_f() == "new"
    # Every mapping that binds the old function now binds the new one.
    assert (live["f"], imported["f"], holder.callback, source.live.Holder.stored) == (new_f,) * 4
    # Other containers and the developer's cells keep what they hold.
    assert callbacks == [old_f] and cell.cell_contents is old_f
    assert bound.__func__ is old_f and bound.__func__() == "old"
    assert {(type(r.locals), r.key) for r in action.frame_locals} >= {
        (dict, "f"),
        (dict, "callback"),
    }
    assert all(r.value is old_f and r.action is action for r in action.frame_locals)
    # What held the reference: the mapping itself, or the class whose namespace it is.
    holders = {r.key: r.py_obj for r in action.frame_locals if r.py_obj is not r.locals}
    assert holders == {"stored": source.live.Holder}
    action.rollback()
    assert (live["f"], imported["f"], holder.callback, source.live.Holder.stored) == (old_f,) * 4
    assert namespace_state(live) == before
    del source.live.Holder.stored


class RefusingDict(dict):
    def __setitem__(self, key, value):
        raise PermissionError(key)


class CountingDict(dict):
    pass


def deep_update(source):
    return DeepUpdate(source.view("f"), new_member(source, "f"))


def test_replace_references_works_on_mappings_only_and_leaves_what_the_rules_name(
    source, tmp_path, monkeypatch
):
    old, new = Value(), Value()

    class Equal:
        def __eq__(self, other):
            return other is old

    product_dir = os.path.dirname(base.__file__)
    module_kind = type("ModuleObject", (), {})
    monkeypatch.setitem(
        sys.modules,
        "tamberlox.keldro.objects.module_object",
        types.SimpleNamespace(ModuleObject=module_kind),
    )
    untouched = {
        "equal": {"value": Equal()},
        "debug": {"value__py_debug_temp_var": old, "__py_debug_temp_var_1": old},
        "product": {"__file__": os.path.join(product_dir, "tool.py"), "value": old},
        "module object": {"mod": module_kind(), "value": old},
        "list": [old],
        "tuple": (old, 1),
        "set": {old},
    }
    touched = {
        "developer module": {"__file__": str(tmp_path / "app.py"), "value": old},
        "instance": vars(types.SimpleNamespace(value=old)),
        "subclass": CountingDict(value=old, other=old),
        "other": {"value": old, "mod": "not a module object"},
    }
    action = deep_update(source)
    action.replace_references(old, new)
    assert untouched["equal"]["value"] != new
    for name in ("debug", "product", "module object"):
        assert all(v is not new for v in untouched[name].values()), name
    assert untouched["list"] == [old] and untouched["tuple"][0] is old and old in untouched["set"]
    for name, mapping in touched.items():
        assert all(v is new for k, v in mapping.items() if k not in ("__file__", "mod")), name
    assert len(touched["subclass"]) == 2
    recorded = {(id(r.locals), r.key) for r in action.frame_locals}
    assert recorded == {
        (id(touched["developer module"]), "value"),
        (id(touched["instance"]), "value"),
        (id(touched["subclass"]), "value"),
        (id(touched["subclass"]), "other"),
        (id(touched["other"]), "value"),
    }
    # Rolled back, every entry holds the old object again, a deleted one included.
    del touched["instance"]["value"]
    touched["other"]["value"] = "changed since"
    action.rollback()
    for name, mapping in touched.items():
        assert all(v is old for k, v in mapping.items() if k not in ("__file__", "mod")), name
    # A second rollback writes the same values again; the records stay.
    touched["subclass"]["value"] = None
    action.rollback()
    assert touched["subclass"]["value"] is old and len(action.frame_locals) == 5


def test_the_first_refused_write_ends_the_operation(source):
    old, new = Value(), Value()
    refusing = RefusingDict()
    dict.__setitem__(refusing, "value", old)
    action = deep_update(source)
    with pytest.raises(PermissionError):
        action.replace_references(old, new)
    # What was written before the failure stays written and recorded.
    assert all(r.locals[r.key] is new for r in action.frame_locals)


def test_frames_are_never_written_and_the_engines_own_frames_are_not_referrers(source):
    old, new = Value(), Value()

    def holding(value):
        yield sys._getframe()

    developer = next(holding(old))
    engine_file = os.path.join(os.path.dirname(base.__file__), "engine_code.py")
    engine_code = compile("def hold(value):\n    yield sys._getframe()\n", engine_file, "exec")
    namespace = {"sys": sys}
    exec(engine_code, namespace)
    engine = next(namespace["hold"](old))
    action = deep_update(source)
    referrers = action.find_referrers(old)
    assert any(r is developer for r in referrers)
    assert not any(r is engine for r in referrers)
    action.replace_references(old, new)
    assert developer.f_locals["value"] is old and engine.f_locals["value"] is old
    assert action.frame_locals == []


def test_shared_constants_are_re_pointed_only_in_their_own_binding(tmp_path, core):
    text = "EMPTY = ()\nALSO_EMPTY = ()\nPAIR = (1, 'a')\nSAME_PAIR = (1, 'a')\nMIXED = (1, [2])\n"
    live = LiveSource(tmp_path, "reload_constants", text)
    try:
        namespace = live.live.__dict__
        assert namespace["PAIR"] is namespace["SAME_PAIR"]  # merged by the compiler
        elsewhere = {"empty": (), "pair": namespace["PAIR"], "mixed": namespace["MIXED"]}
        edited = text.replace("EMPTY = ()", "EMPTY = (0,)").replace("(1, 'a')\nSAME", "(2,)\nSAME")
        edited = edited.replace("(1, [2])", "(3, [4])")
        for name, replacement, same in [("EMPTY", (0,), "ALSO_EMPTY"), ("PAIR", (2,), "SAME_PAIR")]:
            old = namespace[name]
            action = DeepUpdate(live.view(name), live.member(name, live.edited(edited)))
            action.replace_references(old, replacement)
            assert namespace[name] is replacement
            assert namespace[same] is old
            assert elsewhere["empty"] == () and elsewhere["pair"] == (1, "a")
            assert [(r.locals, r.key) for r in action.frame_locals] == [(namespace, name)]
            action.rollback()
            assert namespace[name] is old
        # A tuple that holds a list is no constant: it is re-pointed wherever a mapping holds it.
        action = DeepUpdate(live.view("MIXED"), live.member("MIXED"))
        mixed = namespace["MIXED"]
        action.replace_references(mixed, "replacement")
        assert elsewhere["mixed"] == "replacement" and namespace["MIXED"] == "replacement"
        action.rollback()
        assert elsewhere["mixed"] is mixed
    finally:
        live.close()


def test_the_engines_snapshots_and_records_keep_the_replaced_value(source, core):
    live = source.live.__dict__
    old_f = source.live.f
    update = Update(source.view("x"), new_member(source, "x"))
    update.run()
    stateful = StatefulAction(source.view("x"))
    stateful.namespace_owner = source.container
    stateful.prepare()
    delete = Delete(source.view("f"))
    earlier = deep_update(source)
    earlier.replace_references(old_f, "first replacement")
    live["f"] = old_f  # bound again, as a rollback of a later step would do
    action = FunctionKind.DeepUpdate(source.view("f", kind=FunctionKind), new_member(source, "f"))
    action.run()
    assert live["f"] is action.replaced
    assert update.namespace_snapshot["f"] is old_f
    assert stateful.namespace_snapshot["f"] is old_f
    assert delete.obj.py_obj is old_f and action.obj.py_obj is old_f
    assert all(r.value is old_f for r in earlier.frame_locals)
    assert all(r.locals is not vars(x) for r in action.frame_locals for x in (update, delete))
    action.rollback()
    update.rollback()
    assert live["f"] is old_f and live["x"] == 1


def test_frame_local_restore_and_run(source):
    mapping = {"key": "new"}
    record = FrameLocal(mapping, mapping, "key", "old", None)
    assert record.restore() is None and mapping == {"key": "old"}
    del mapping["key"]
    record.run()
    assert mapping == {"key": "old"}


def test_find_referrers_keeps_every_kind_of_referrer(source):
    old = Value()
    in_list, in_dict, in_tuple = [old], {"k": old}, (old,)
    referrers = deep_update(source).find_referrers(old)
    for holder in (in_list, in_dict, in_tuple):
        assert any(r is holder for r in referrers)
    assert type(referrers) is list
    gc.collect()


def test_a_shared_constant_in_a_class_is_re_pointed_through_the_class(source):
    class Settings:
        LIMITS = ()
        OTHER = ()

    @dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
    class ClassContainer(ModuleContainer):
        def namespace_dict(self):
            return vars(self.py_obj)  # a read-only proxy, as for every class

    holder = source.member("Holder")
    container = ClassContainer(source.container, Settings, holder, None, "Settings")
    obj = ReloadableObject(source.container, (), source.member("x"), container, "LIMITS")
    action = DeepUpdate(obj, new_member(source, "x"))
    assert Settings.LIMITS == ()  # read once, so the class's attribute cache holds it
    action.replace_references((), (1,))
    assert (Settings.LIMITS, Settings.OTHER) == ((1,), ())
    assert [(r.py_obj, r.key) for r in action.frame_locals] == [(Settings, "LIMITS")]
    action.rollback()
    assert Settings.LIMITS == ()
