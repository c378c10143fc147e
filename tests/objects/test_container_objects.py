"""Container objects on live modules, classes and instances: finding and classifying children
through a kind registry, reading and writing the namespace, running new source inside the
container, and the Exec and Add actions with their rollbacks."""

import abc
import ast
import dataclasses
import inspect
import types
from types import SimpleNamespace

import pytest

from support.containers import LiveSource
from support.object_views import install_core, remove_core
from tamberlox.keldro import public
from tamberlox.keldro.foundation.errors import UserError
from tamberlox.keldro.objects import base
from tamberlox.keldro.objects.base import (
    ACTION_DATACLASS_OPTIONS,
    OBJECT_DATACLASS_OPTIONS,
    ContainerObject,
    ExecResult,
    ObjectLookupError,
    ReloadableObject,
    ReloadAction,
    StatefulAction,
)
from tamberlox.keldro.objects.kind_registry import KindRegistry
from tamberlox.keldro.source_analysis.module_diff import (
    AddChange,
    DeleteChange,
    ExecChange,
    HardUpdateChange,
    MoveChange,
    UpdateChange,
)
from tamberlox.keldro.utils.code_registry import CodeRegistry

Exec = ContainerObject.Exec
Add = ContainerObject.Add

SOURCE = """\
counter = 0
label = "module"


def bump():
    global counter
    counter += 1
    return counter


class Box:
    size = 3
    label = "box"

    def area(self):
        return self.size * self.size


x = 1
"""

# The same file with a function added after x.
ADDED = SOURCE + """

def helper():
    return x * 10


def other():
    return 2
"""


# Test kinds


@dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
class ModuleKind(ContainerObject):
    """The view of a whole module: its own module object, never a child."""

    type_name = "Module"

    @property
    def path(self):
        return self.member.file

    @classmethod
    def parent_types(cls):
        return []

    @classmethod
    def matches(cls, member, py_obj, container):
        return False

    def to_public(self):
        return public.Module(
            py_obj=self.py_obj,
            name=self.member.name,
            fullname=self.member.full_name,
            path=self.member.file,
            namespace=type(self).namespace,
        )


@dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
class ClassKind(ContainerObject):
    """A live class; its namespace is a read-only view, so it is written attribute by attribute."""

    type_name = "Class"

    @classmethod
    def priority(cls):
        return 30

    @classmethod
    def parent_types(cls):
        return [ModuleKind, ClassKind]

    @classmethod
    def matches(cls, member, py_obj, container):
        return inspect.isclass(py_obj) and py_obj.__name__ == member.key.text

    def apply_namespace(self, namespace):
        live = self.namespace_dict()
        for name, value in namespace.items():
            if name not in live or live[name] is not value:
                setattr(self.py_obj, name, value)
        for name in [name for name in live if name not in namespace]:
            delattr(self.py_obj, name)


@dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
class FunctionKind(ReloadableObject):
    type_name = "Function"

    @classmethod
    def priority(cls):
        return 10

    @classmethod
    def matches(cls, member, py_obj, container):
        return inspect.isfunction(py_obj)


@dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
class ValueKind(ReloadableObject):
    type_name = "Variable"

    @classmethod
    def matches(cls, member, py_obj, container):
        return not callable(py_obj)


@dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
class InstanceKind(ContainerObject):
    """An instance whose attribute dict is the namespace, as the base reads it."""

    type_name = "Instance"

    @classmethod
    def parent_types(cls):
        return []


KINDS = [ModuleKind, ClassKind, FunctionKind, ValueKind, InstanceKind]


def registry_of(*kinds):
    registry = KindRegistry()
    # the test kinds alone, without the kinds the package brings
    registry.kinds.clear()
    registry.add_kinds(list(kinds))
    return registry


class RecordingCodeRegistry(CodeRegistry):
    def __init__(self):
        super().__init__()
        self.registered = []

    def register_module_code(self, code, module):
        self.registered.append((code, module))


def make_core(registry=None, debugging=False):
    return SimpleNamespace(
        kind_registry=registry if registry is not None else registry_of(*KINDS),
        code_registry=RecordingCodeRegistry(),
        debugger_bridge=SimpleNamespace(is_debugging=debugging),
        reported=[],
        report_action=lambda action: None,
    )


@pytest.fixture
def core():
    running = make_core()
    running.report_action = running.reported.append
    install_core(running)
    yield running
    remove_core()


class Holder:
    pass


class Live:
    """SOURCE run as a real module, with its module and class containers."""

    def __init__(self, tmp_path, name):
        self.source = LiveSource(tmp_path, name, SOURCE)
        self.live = self.source.live
        self.model = self.source.model
        self.module = ModuleKind(None, self.live, self.model, None, None)
        self.module.module = self.module
        self.box = ClassKind.create(
            member=self.member("Box"), py_obj=self.live.Box, parent=self.module, key="Box"
        )

    def member(self, relative_name, model=None):
        return self.source.member(relative_name, model)

    def added(self, relative_name):
        return self.member(relative_name, self.source.edited(ADDED))

    def instance(self, namespace):
        """A container over an instance whose attribute dict is `namespace`."""
        holder = Holder()
        holder.__dict__ = namespace
        return InstanceKind(self.module, holder, self.member("Box"), self.module, "holder")

    def close(self):
        self.source.close()


@pytest.fixture
def live(tmp_path, request):
    made = Live(tmp_path, "container_target_" + request.node.name.split("[")[0])
    yield made
    made.close()


def state(namespace):
    """What a namespace binds, by identity."""
    return {name: id(value) for name, value in dict(namespace).items()}


def statement(text):
    return ast.parse(text).body[0]


def expression(text):
    return ast.parse(text, mode="eval").body


class Recording(dict):
    """A namespace that keeps every state it passes through, as a reader on another thread
    could find it between two writes."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.states = []

    def _seen(self):
        self.states.append(dict(self))

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        self._seen()

    def __delitem__(self, key):
        super().__delitem__(key)
        self._seen()

    def pop(self, *args):
        value = super().pop(*args)
        self._seen()
        return value

    def clear(self):
        super().clear()
        self._seen()

    def update(self, *args, **kwargs):
        super().update(*args, **kwargs)
        self._seen()


# Shape


def test_record_shapes():
    assert ContainerObject.__bases__ == (ReloadableObject, abc.ABC)
    assert [f.name for f in dataclasses.fields(ContainerObject)] == [
        "module",
        "py_obj",
        "member",
        "parent",
        "key",
    ]
    hints = ContainerObject.__annotations__
    assert (hints["member"], hints["parent"]) == ("ContainerMember", "ContainerObject")
    assert ContainerObject.type_name == "Container" and ContainerObject.priority() == 50
    assert [n for n in vars(ContainerObject) if n in ("Update", "Exec", "Add")] == [
        "Update",
        "Exec",
        "Add",
    ]
    assert ContainerObject.Update.__bases__ == (ReloadableObject.Update,)
    assert ContainerObject.T.__bound__ is ast.AST
    for action, bases, fields, parameters in [
        (Exec, (ReloadAction,), ["node", "namespace_snapshot"], ["obj", "node"]),
        (
            Add,
            (StatefulAction,),
            [
                "parent",
                "namespace_snapshot",
                "namespace_owner",
                "old_member",
                "new",
                "node",
                "added",
            ],
            ["obj", "old_member", "new", "node", "added"],
        ),
    ]:
        name = action.__name__
        assert action.__bases__ == bases and action.name == name
        assert action.__qualname__ == "ContainerObject." + name
        assert action.__module__ == "tamberlox.keldro.objects.base"
        assert [f.name for f in dataclasses.fields(action)] == [
            "obj",
            "start_line",
            "end_line",
            "blink",
        ] + fields
        assert list(inspect.signature(action).parameters) == parameters
    assert [f.name for f in dataclasses.fields(ExecResult)] == ["code", "namespace"]
    assert issubclass(ObjectLookupError, Exception)
    assert [f.name for f in dataclasses.fields(ObjectLookupError)] == ["key", "parent"]
    for cls in (ContainerObject, ExecResult, ObjectLookupError):
        assert (cls.__module__, cls.__qualname__) == (
            "tamberlox.keldro.objects.base",
            cls.__name__,
        )


def test_the_registry_scan_leaves_the_container_out_and_keeps_its_subclasses():
    registry = KindRegistry()
    assert ContainerObject not in registry.kinds
    module = types.ModuleType("kinds")
    module.ContainerObject, module.ModuleKind = ContainerObject, ModuleKind
    registry.scan_module(module)
    assert ModuleKind in registry.kinds and ContainerObject not in registry.kinds


def test_objects_compare_by_identity_and_results_by_fields(live):
    other = ModuleKind(live.module, live.live, live.model, None, None)
    assert live.module == live.module and live.module != other
    assert len({live.module, other}) == 2
    code = compile("", "f", "exec")
    assert ExecResult(code, {"a": 1}) == ExecResult(code, {"a": 1})
    assert ExecResult(code, {"a": 1}) != ExecResult(code, {"a": 2})
    assert ExecResult(code, {"a": 1}).new_values == {"a": 1}


# Children


def make_kind(name, rank, answer, asked, parents=None):
    def priority(cls):
        return rank

    def parent_types(cls):
        return list(parents if parents is not None else [ContainerObject])

    def matches(cls, member, py_obj, container):
        asked.append((name, member, py_obj, container))
        return answer

    body = {
        "priority": classmethod(priority),
        "parent_types": classmethod(parent_types),
        "matches": classmethod(matches),
    }
    return dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)(type(name, (ReloadableObject,), body))


def test_find_kind_takes_the_first_match_by_priority_and_asks_no_further(live):
    asked = []
    high = make_kind("High", 9, False, asked)
    middle = make_kind("Middle", 5, True, asked, parents=[ModuleKind])
    low = make_kind("Low", 1, True, asked)
    install_core(make_core(registry_of(ModuleKind, ClassKind, low, high, middle)))
    try:
        member = live.member("x")
        assert live.module.find_kind(member, 1) is middle
        assert [entry[0] for entry in asked] == ["High", "Middle"]
        assert asked[1][1:] == (member, 1, live.module)
        # a kind whose parent types name a base of the container's class is asked too
        asked.clear()
        assert live.box.find_kind(member, 1) is low
        assert [entry[0] for entry in asked] == ["High", "Low"]
    finally:
        remove_core()


def test_children_is_the_registrys_list_for_the_exact_class(live, core):
    assert live.module.children is core.kind_registry.children_by_parent[ModuleKind]
    assert live.module.children == [ClassKind, FunctionKind, ValueKind]

    @dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
    class Unregistered(ModuleKind):
        pass

    stranger = Unregistered(None, live.live, live.model, None, None)
    assert stranger.children == []
    assert stranger.find_kind(live.member("x"), 1) is None


def test_the_children_need_the_core(live):
    with pytest.raises(RuntimeError, match="Core not ready"):
        live.module.children


@pytest.mark.parametrize(
    "container, name, kind, key",
    [
        ("module", "x", ValueKind, "x"),
        ("module", "bump", FunctionKind, "bump"),
        ("module", "Box", ClassKind, "Box"),
        ("box", "Box.area", FunctionKind, "area"),
        ("box", "Box.size", ValueKind, "size"),
    ],
)
def test_child_for_finds_and_classifies_the_live_value(live, core, container, name, kind, key):
    parent = getattr(live, container)
    member = live.member(name)
    child = parent.child_for(member)
    assert type(child) is kind
    assert child.py_obj is vars(parent.py_obj)[key]
    assert (child.member, child.parent, child.key, child.module) == (
        member,
        parent,
        key,
        live.module,
    )


def test_lookup_gives_the_key_and_the_value_or_raises(live):
    member = live.member("Box.size")
    assert live.box.lookup_child(member) == ("size", 3)
    assert live.box.child_value(member) == ("size", 3)
    del live.live.x
    with pytest.raises(ObjectLookupError) as raised:
        live.module.lookup_child(live.member("x"))
    assert (raised.value.key, raised.value.parent) == ("x", live.module)
    assert raised.value.args == ("x",)


class Failing(ValueKind):
    @classmethod
    def create(cls, member, py_obj, parent, key):
        raise ValueError("no child")


@pytest.mark.parametrize(
    "kinds, prepare, logged",
    [
        ("missing name", lambda live: delattr(live.live, "x"), False),
        ("no kind matches", None, False),
        ("the creation fails", None, True),
    ],
)
def test_child_for_gives_nothing(live, records, kinds, prepare, logged):
    registry = {
        "missing name": registry_of(*KINDS),
        "no kind matches": registry_of(ModuleKind, FunctionKind),
        "the creation fails": registry_of(ModuleKind, Failing),
    }[kinds]
    install_core(make_core(registry))
    try:
        if prepare:
            prepare(live)
        assert live.module.child_for(live.member("x")) is None
    finally:
        remove_core()
    errors = [r for r in records if r.getMessage() == "Error in defensive code"]
    assert len(errors) == (1 if logged else 0)


def test_child_for_lets_other_lookup_failures_through(live, core):
    class Broken(ModuleKind):
        def lookup_child(self, member):
            raise KeyError(member.name)

    broken = Broken(None, live.live, live.model, None, None)
    with pytest.raises(KeyError):
        broken.child_for(live.member("x"))


# Namespace access


@pytest.mark.parametrize(
    "target",
    [
        {},
        {"kept": "same"},
        {"kept": "same", "changed": "new", "added": 3},
        {"changed": "new"},
    ],
    ids=["empty", "only kept", "overlap", "only changed"],
)
def test_apply_namespace_makes_the_live_dict_equal_and_keeps_it(live, target):
    namespace = live.live.__dict__
    namespace.clear()
    kept = object()
    namespace.update(kept=kept, changed="old", removed=1)
    given = {name: (kept if value == "same" else value) for name, value in target.items()}
    live.module.apply_namespace(given)
    assert live.live.__dict__ is namespace
    assert namespace == given
    if "kept" in given:
        assert namespace["kept"] is kept


def test_apply_namespace_rebinds_an_equal_value_that_is_another_object(live):
    old, new = [1], [1]
    live.live.value = old
    target = dict(live.live.__dict__, value=new)
    live.module.apply_namespace(target)
    assert live.live.value is new


def test_apply_namespace_changes_only_the_delta(live):
    names = Recording(kept=1, changed="old", removed=2, other=object())
    untouched = {"kept", "other"}
    container = live.instance(names)
    target = {"kept": names["kept"], "other": names["other"], "changed": "new", "added": 3}
    container.apply_namespace(target)
    assert dict(names) == target
    # one write per changed or new name and one deletion per removed name, nothing more
    assert len(names.states) == 3
    for seen in names.states:
        assert untouched <= set(seen)
        assert seen["kept"] is target["kept"] and seen["other"] is target["other"]


@pytest.mark.parametrize("kind", ["set", "delete", "delete missing"])
def test_set_and_delete_one_attribute(live, records, plain_names, kind):
    obj = ValueKind.create(member=live.member("x"), py_obj=1, parent=live.module, key="x")
    if kind == "set":
        live.live.x = 5
        live.module.set_attr(obj)
        assert live.live.x == 1
        return
    if kind == "delete missing":
        del live.live.x
    live.module.delete_attr(obj)
    assert not hasattr(live.live, "x")
    warnings = [r for r in records if r.getMessage() == "Could not delete attr"]
    if kind == "delete":
        assert warnings == []
        return
    [warning] = warnings
    assert warning.levelname == "WARNING"
    names = {key: warning.data[key] for key in ("fullname", "obj")}
    assert names == {"fullname": live.model.full_name, "obj": live.model.full_name + ".x"}
    assert "AttributeError" in warning.data["traceback"]


def test_delete_attr_lets_other_failures_through(live):
    class Guarded:
        def __delattr__(self, name):
            raise PermissionError(name)

    container = InstanceKind(live.module, Guarded(), live.member("Box"), live.module, "g")
    obj = ValueKind.create(member=live.member("x"), py_obj=1, parent=container, key="x")
    with pytest.raises(PermissionError):
        container.delete_attr(obj)


def test_to_public_is_a_container(live):
    view = live.box.to_public()
    assert type(view) is public.Container
    assert (view.py_obj, view.name, view.fullname) == (live.live.Box, "Box", str(live.box.member))
    assert type(view.module) is public.Module and view.module.py_obj is live.live


# Running new source


def test_exec_stmt_runs_in_a_copy_and_leaves_the_live_namespace(live, core):
    before = state(live.live.__dict__)
    result = live.module.exec_stmt(statement("y = x + 1"))
    assert type(result) is ExecResult
    assert result.namespace["y"] == 2 and "y" not in vars(live.live)
    assert state(live.live.__dict__) == before
    assert isinstance(result.code, types.CodeType)
    assert result.code.co_filename == str(live.model.file)
    deleted = live.module.exec_stmt(statement("del x"))
    assert "x" not in deleted.namespace
    live.module.apply_namespace(deleted.namespace)
    assert not hasattr(live.live, "x")


def test_functions_of_a_statement_get_the_module_globals(live, core):
    result = live.box.exec_stmt(statement("def twice(self):\n    return size * 2"))
    assert result.namespace["twice"].__globals__ is live.live.__dict__
    assert "twice" not in vars(live.live.Box)


def test_a_class_body_finds_the_containers_names_by_their_bare_names(live, core):
    module_label = live.live.label
    before = state(live.live.__dict__)
    result = live.box.exec_stmt(statement("class Inner:\n    twice = size * 2\n    seen = label"))
    inner = result.namespace["Inner"]
    assert (inner.twice, inner.seen) == (6, "box")
    # the names lent to the module's globals for the run are taken back
    assert state(live.live.__dict__) == before and live.live.label is module_label
    assert "size" not in vars(live.live)


@pytest.mark.parametrize("container", ["module", "box"])
def test_a_failing_statement_leaves_the_module_as_it_was(live, core, container):
    before = state(live.live.__dict__)
    box_before = state(vars(live.live.Box))
    with pytest.raises(UserError):
        getattr(live, container).exec_stmt(statement("z = size + missing_name"))
    assert state(live.live.__dict__) == before
    assert state(vars(live.live.Box)) == box_before


def test_a_statements_own_writes_to_the_module_globals_stay(live, core):
    result = live.box.exec_stmt(statement("stamp = bump()"))
    assert result.namespace["stamp"] == 1
    assert live.live.counter == 1


def test_a_global_the_statement_rewrites_under_a_lent_name_stays(live, core):
    # `label` is lent to the module's globals for the run; the statement rebinds the global
    exec("def relabel():\n    global label\n    label = 'rewritten'\n    return 0", vars(live.live))
    live.box.exec_stmt(statement("done = relabel()"))
    assert live.live.label == "rewritten"


@pytest.mark.parametrize(
    "container, text, value",
    [
        ("module", "x + 1", 2),
        ("box", "size * 2", 6),
        ("box", "label", "box"),
        ("module", "label", "module"),
    ],
)
def test_eval_expr(live, core, container, text, value):
    assert getattr(live, container).eval_expr(expression(text)) == value


def test_eval_expr_drops_what_the_expression_binds(live, core):
    before = state(live.live.__dict__)
    assert live.module.eval_expr(expression("(w := 5)")) == 5
    assert state(live.live.__dict__) == before


@pytest.mark.parametrize(
    "method, node",
    [
        ("eval_expr", statement("y = 1")),
        ("exec_stmt", expression("1")),
        ("exec_stmt", ast.parse("y = 1")),
    ],
)
def test_a_node_of_the_wrong_kind_is_refused(live, core, method, node):
    with pytest.raises(AssertionError) as raised:
        getattr(live.module, method)(node)
    assert raised.value.args == ()


def test_a_failing_expression_is_a_user_error(live, core):
    with pytest.raises(UserError):
        live.module.eval_expr(expression("1 / 0"))


@pytest.mark.parametrize("debugging", [False, True])
def test_instrument_rewrites_functions_only_under_a_debugger(live, debugging):
    install_core(make_core(debugging=debugging))
    try:
        node = statement("def f():\n    return 1")
        before = ast.dump(node)
        assert live.module.instrument(node) is node
        assert (ast.dump(node) != before) is debugging
        assert ("__kv_mode__" in ast.unparse(node)) is debugging
    finally:
        remove_core()


# Change dispatch


def container_changes(live):
    old = live.member("Box")
    new = live.member("Box", live.source.edited(ADDED))
    node = new.block.node.body[0]
    added = live.added("helper")
    return {
        "exec": ExecChange(old, node),
        "add": AddChange(old, added.block.node, new, [added]),
        "update": UpdateChange(old, new, new.block.node),
        "move": MoveChange(old, new),
        "delete": DeleteChange(old, live.model),
        "hard": HardUpdateChange(old, new, new.block.node),
    }


@pytest.mark.parametrize(
    "change, kinds",
    [
        ("exec", [Exec]),
        ("add", [Add]),
        ("update", []),
        ("move", []),
        ("delete", [ReloadableObject.Delete]),
        ("hard", [ReloadableObject.Delete, Add]),
    ],
)
def test_actions_for_each_change(live, change, kinds):
    record = container_changes(live)[change]
    actions = live.box.actions_for(record)
    assert [type(a) for a in actions] == kinds
    if change == "exec":
        assert (actions[0].obj, actions[0].node) == (live.box, record.node)
    if change == "add":
        add = actions[0]
        assert (add.obj, add.old_member, add.new, add.node) == (
            live.box,
            record.old,
            record.new,
            record.node,
        )
        assert add.added is record.added and add.namespace_owner is live.box
    if change == "hard":
        assert actions[1].obj is live.module


def test_a_kind_gets_its_own_exec_and_add(live):
    @dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
    class Kind(ClassKind):
        @dataclasses.dataclass(**ACTION_DATACLASS_OPTIONS)
        class Exec(ContainerObject.Exec):
            pass

        @dataclasses.dataclass(**ACTION_DATACLASS_OPTIONS)
        class Add(ContainerObject.Add):
            pass

    obj = Kind(live.module, live.live.Box, live.member("Box"), live.module, "Box")
    records = container_changes(live)
    assert [type(a) for a in obj.actions_for(records["exec"])] == [Kind.Exec]
    assert [type(a) for a in obj.actions_for(records["add"])] == [Kind.Add]


# Exec


def test_exec_runs_the_statement_and_its_rollback_restores_what_was_prepared(live, core):
    action = Exec(live.module, statement("x = (\n    x + 1)"))
    assert action.namespace_snapshot is None
    live.live.before_run = "set between construction and run"
    prepared = state(live.live.__dict__)
    namespace = live.live.__dict__
    action.run()
    assert core.reported == [action]
    assert live.live.x == 2
    action.rollback()
    assert live.live.__dict__ is namespace
    assert state(namespace) == prepared


def test_exec_applies_only_the_names_the_statement_bound(live, core):
    action = Exec(live.module, statement("y = bump()"))
    action.run()
    assert (live.live.y, live.live.counter) == (1, 1)
    Exec(live.box, statement("del size")).run()
    assert not hasattr(live.live.Box, "size") and live.live.Box.label == "box"


def test_an_exec_never_prepared_rolls_back_nothing(live):
    action = Exec(live.module, statement("y = 1"))
    before = state(live.live.__dict__)
    action.rollback()
    assert state(live.live.__dict__) == before


def test_a_failing_exec_leaves_the_namespace(live, core):
    before = state(live.live.__dict__)
    with pytest.raises(UserError):
        Exec(live.module, statement("x = missing_name")).run()
    assert state(live.live.__dict__) == before and core.reported == []


def test_an_exec_rollback_restores_by_delta(live, core):
    names = Recording(kept=1, other="o", size=3)
    container = live.instance(names)
    action = Exec(container, statement("size = size + 1"))
    action.run()
    assert names["size"] == 4
    names.states.clear()
    action.rollback()
    assert dict(names) == {"kept": 1, "other": "o", "size": 3}
    assert len(names.states) == 1
    assert all({"kept", "other", "size"} <= set(seen) for seen in names.states)


def test_exec_lines_description_and_public_view(live, plain_names):
    action = Exec(live.box, statement("\n\ny = (\n  1)"))
    assert (action.start_line, action.end_line) == (3, 4)
    assert action.describe() == "Exec Class: Box(3-4)"
    assert repr(action) == action.describe()
    view = action.to_public()
    assert type(view) is public.Action and type(view.obj) is public.Container


# Add


def add_for(live, *names):
    added = [live.added(name) for name in names]
    node = added[0].block.node
    return Add(
        obj=live.module, old_member=live.model, new=live.model, node=node, added=added
    )


def test_add_runs_the_statement_and_registers_its_code(live, core):
    action = add_for(live, "helper")
    untouched = state(live.live.__dict__)
    action.run()
    assert live.live.helper() == 10
    assert live.live.helper.__globals__ is live.live.__dict__
    [(code, module)] = core.code_registry.registered
    assert module is live.module
    assert live.live.helper.__code__ in code.co_consts
    assert core.reported == [action]
    action.rollback()
    assert state(live.live.__dict__) == untouched


def test_add_takes_its_snapshot_when_prepared(live, core):
    action = add_for(live, "helper")
    live.live.between = "kept"
    action.run()
    action.rollback()
    assert live.live.between == "kept" and not hasattr(live.live, "helper")


def test_a_failing_add_registers_nothing(live, core):
    action = Add(
        obj=live.module,
        old_member=live.model,
        new=live.model,
        node=statement("def helper():\n    pass"),
        added=[live.added("helper")],
    )
    action.node = statement("helper = 1 / 0")
    before = state(live.live.__dict__)
    with pytest.raises(UserError):
        action.run()
    assert state(live.live.__dict__) == before
    assert core.code_registry.registered == []


@pytest.mark.parametrize(
    "names, text",
    [
        (("helper", "other"), "Add Function: helper(22-23)\nAdd Function: other(26-27)"),
        (("helper",), "Add Function: helper(22-23)"),
        ((), ""),
    ],
)
def test_add_describes_each_added_member(live, plain_names, names, text):
    action = add_for(live, "helper")
    action.added = [live.added(name) for name in names]
    assert action.describe() == text


def test_add_lines_and_public_view(live):
    action = add_for(live, "helper")
    assert (action.start_line, action.end_line) == (22, 23)
    view = action.to_public()
    assert type(view) is public.Update and type(view.obj) is public.Module
