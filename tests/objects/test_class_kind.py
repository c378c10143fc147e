"""The class kind on real classes of a module loaded from a file: recognising a class, refusing a
change of its bases, adding members to the live class, rewriting and restoring its namespace so
that existing instances and subclasses see each change at once, and finding its children."""

import abc
import dataclasses
import inspect
import types

import pytest

from support.live_modules import EngineCore, LiveModule
from support.object_views import install_core, remove_core
from tamberlox.keldro import public
from tamberlox.keldro.foundation.errors import ReloaderMessageError, UserError
from tamberlox.keldro.objects import class_kinds
from tamberlox.keldro.objects.base import (
    OBJECT_DATACLASS_OPTIONS,
    ContainerObject,
    ReloadableObject,
)
from tamberlox.keldro.objects.class_kinds import ClassObject
from tamberlox.keldro.objects.kind_registry import KindRegistry
from tamberlox.keldro.objects.module_object import ModuleObject
from tamberlox.keldro.objects.value_kinds import VariableObject
from tamberlox.keldro.source_analysis.module_diff import (
    AddChange,
    DeleteChange,
    ModuleDiff,
    UpdateChange,
)
from tamberlox.keldro.utils.code_registry import CodeRegistry

SOURCE = """\
class Meta(type):
    pass


class Base:
    kind = "base"


class Other:
    pass


class Box(Base):
    size = 3
    label = "box"

    def area(self):
        return self.size * self.size

    @property
    def side(self):
        return self.size

    @side.setter
    def side(self, value):
        self.size = value


class Small(Box):
    pass


class Outer:
    class Inner:
        depth = 1


Alias = Box
"""


# Test kinds and core


@dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
class ValueKind(ReloadableObject):
    """A class variable."""

    type_name = "Variable"

    @classmethod
    def parent_types(cls):
        return [ClassObject]

    @classmethod
    def matches(cls, member, py_obj, container):
        return not callable(py_obj)


class RecordingCodeRegistry(CodeRegistry):
    def __init__(self):
        super().__init__()
        self.registered = []
        self.functions = []

    def register_module_code(self, code, module):
        self.registered.append((code, module))
        super().register_module_code(code, module)

    def register(self, function, module):
        self.functions.append((function, module))
        super().register(function, module)


@pytest.fixture
def core():
    engine = EngineCore()
    engine.kind_registry.add_kinds([ValueKind])
    engine.code_registry = RecordingCodeRegistry()
    install_core(engine)
    yield engine
    remove_core()


class Live:
    """SOURCE run as a real module, with its module object and its class views."""

    def __init__(self, tmp_path, name, source=SOURCE):
        self.source = LiveModule(tmp_path, name, source)
        self.name = name
        self.live = self.source.live
        self.model = self.source.model
        self.module = self.source.object()

    def view(self, dotted):
        """The view of a class, found from the module object down, as a reload finds it."""
        view = self.module
        for part in dotted.split("."):
            prefix = "" if view is self.module else view.member.relative_name + "."
            view = view.child_for(self.source.member(prefix + part))
        return view

    def changes(self, edited):
        new_model = self.source.edited(edited)
        return ModuleDiff(old=self.model, new=new_model).collect_all()

    def only_change(self, edited, kind, name):
        """The one change of that kind whose member (its old one, for an addition its class)
        has that relative name."""
        changes = [
            c
            for c in self.changes(edited)
            if isinstance(c, kind) and c.old is not None and c.old.relative_name == name
        ]
        assert len(changes) == 1, changes
        return changes[0]

    def close(self):
        self.source.close()


@pytest.fixture
def live(tmp_path, request, core):
    made = Live(tmp_path, "class_kind_target_" + request.node.name.split("[")[0])
    yield made
    made.close()


def state(cls):
    """What a class's namespace binds, by identity."""
    return {name: id(value) for name, value in vars(cls).items()}


def edit(old, new, count=1):
    assert SOURCE.count(old) == count, old
    return SOURCE.replace(old, new)


# Shape


def test_record_shape():
    assert ClassObject.__bases__ == (ContainerObject,)
    assert abc.ABC not in ClassObject.__bases__
    assert (ClassObject.__module__, ClassObject.__qualname__) == (
        "tamberlox.keldro.objects.class_kinds",
        "ClassObject",
    )
    assert [f.name for f in dataclasses.fields(ClassObject)] == [
        "module",
        "py_obj",
        "member",
        "parent",
        "key",
    ]
    assert ClassObject.__annotations__["member"] == "ClassMember"
    assert ClassObject.type_name == "Class" and ClassObject.priority() == 30
    assert ClassObject.parent_types() == [ClassObject, ModuleObject]
    add = ClassObject.Add
    assert add.__bases__ == (ContainerObject.Add,) and add.name == "Add"
    assert add.__qualname__ == "ClassObject.Add"
    assert add.__module__ == "tamberlox.keldro.objects.class_kinds"
    assert list(inspect.signature(add).parameters) == ["obj", "old_member", "new", "node", "added"]
    assert "execute" in vars(add)
    assert class_kinds.logger.name == "objects.class_kinds"


def test_the_module_exports_the_kind_and_the_registry_takes_it():
    assert "ClassObject" in class_kinds.__all__
    assert set(class_kinds.__all__) <= {
        "PropertyGetObject",
        "PropertySetObject",
        "PropertyDelObject",
        "ClassObject",
        "MethodObject",
        "EnumObject",
        "EnumAttrObject",
        "LambdaMethodObject",
    }
    registry = KindRegistry()
    assert ClassObject in registry.kinds
    registry.add_kinds([ValueKind])
    # classes are found in modules and in class bodies
    assert ClassObject in registry.children_by_parent[ModuleObject]
    in_classes = registry.children_by_parent[ClassObject]
    assert ClassObject in in_classes and in_classes[-1] is ValueKind
    priorities = [kind.priority() for kind in in_classes]
    assert priorities == sorted(priorities, reverse=True)


def test_parent_types_follow_the_module_at_the_call(monkeypatch):
    class Replacement(ClassObject):
        pass

    monkeypatch.setattr(class_kinds, "ClassObject", Replacement)
    assert ClassObject.parent_types()[0] is Replacement


def test_objects_compare_by_identity(live):
    box = live.view("Box")
    again = live.view("Box")
    assert box == box and box != again and len({box, again}) == 2


# Classification


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("Box", "Box", True),
        ("Outer", "Outer", True),
        ("Alias", "Box", False),  # bound to a class defined under another name
        ("Box", "instance", False),
        ("Box", "text", False),
    ],
)
def test_matches(live, name, value, expected):
    values = {"Box": live.live.Box, "Outer": live.live.Outer, "instance": live.live.Box()}
    values["text"] = "Box"
    member = live.source.member(name)
    assert ClassObject.matches(member, values[value], None) is expected


def test_an_alias_of_a_class_is_no_class_view(live, core):
    assert not isinstance(live.module.child_for(live.source.member("Alias")), ClassObject)
    assert isinstance(live.view("Box"), ClassObject)


def test_a_nested_class_is_found_as_a_class_of_its_class(live, core):
    inner = live.view("Outer.Inner")
    assert isinstance(inner, ClassObject)
    assert inner.py_obj is live.live.Outer.Inner
    assert inner.parent.py_obj is live.live.Outer and inner.key == "Inner"


# The class statement changed


@pytest.mark.parametrize(
    "old, new",
    [
        ("class Box(Base):", "class Box(\n    Base,\n):"),
        ("class Box(Base):", "class Box( Base ) :"),
        ("class Box(Base):", "@staticmethod\nclass Box(Base):"),
        ("class Box(Base):", "class Box(Base, metaclass=Meta):"),
    ],
    ids=["bases on other lines", "spacing", "decorator", "metaclass keyword"],
)
def test_a_class_header_with_the_same_bases_gives_no_action(live, core, old, new):
    # whatever the differ makes of such a header, the class answers it with nothing
    edited = live.source.edited(edit(old, new))
    new_member = live.source.member("Box", edited)
    change = UpdateChange(old=live.source.member("Box"), new=new_member, node=new_member.block.node)
    before = state(live.live.Box)
    assert live.view("Box").actions_for(change) == []
    assert state(live.live.Box) == before
    for change in live.changes(edit(old, new)):
        if change.old is not None and change.old.name == "Box":
            assert live.view("Box").actions_for(change) == []


@pytest.mark.parametrize(
    "new",
    ["class Box(Other, Base):", "class Box(Base, Other):", "class Box:", "class Box(Other):"],
    ids=["base added before", "base added after", "bases removed", "base replaced"],
)
def test_a_change_of_the_bases_is_refused(live, core, new):
    change = live.only_change(edit("class Box(Base):", new), UpdateChange, "Box")
    before = state(live.live.Box)
    with pytest.raises(ReloaderMessageError) as raised:
        live.view("Box").actions_for(change)
    assert raised.value.message == f'Changed base class for class "{live.name}.Box"'
    assert state(live.live.Box) == before and live.live.Box.__bases__ == (live.live.Base,)


def test_swapping_two_bases_is_refused(tmp_path, core):
    source = SOURCE.replace("class Box(Base):", "class Box(Base, Other):")
    live = Live(tmp_path, "class_kind_swapped", source)
    try:
        swapped = source.replace("class Box(Base, Other):", "class Box(Other, Base):")
        change = live.only_change(swapped, UpdateChange, "Box")
        with pytest.raises(ReloaderMessageError, match="Changed base class for class "):
            live.view("Box").actions_for(change)
    finally:
        live.close()


def test_a_nested_class_is_refused_by_its_full_name(live, core):
    change = live.only_change(
        edit("    class Inner:", "    class Inner(dict):"), UpdateChange, "Outer.Inner"
    )
    with pytest.raises(ReloaderMessageError) as raised:
        live.view("Outer.Inner").actions_for(change)
    assert raised.value.message == f'Changed base class for class "{live.name}.Outer.Inner"'


# Adding members


ADDED = edit(
    '    label = "box"\n',
    '    label = "box"\n'
    "    colour = 'red'\n"
    "\n"
    "    def volume(self, depth):\n"
    "        return self.area() * depth\n"
    "\n"
    "    class Lid:\n"
    "        thick = 2\n",
)


def add_action(live, edited, names, view="Box"):
    """The Add of the members `names` (in this order) to the class `view`, as one action."""
    new_model = live.source.edited(edited)
    new_class = live.source.member(view, new_model)
    added = [live.source.member(view + "." + name, new_model) for name in names]
    obj = live.view(view)
    change = AddChange(old=obj.member, node=new_class.block.node, new=new_class, added=added)
    (action,) = obj.actions_for(change)
    assert type(action) is ClassObject.Add
    return action


def test_the_differs_addition_becomes_the_class_add(live, core):
    change = next(c for c in live.changes(ADDED) if isinstance(c, AddChange))
    (action,) = live.view("Box").actions_for(change)
    assert type(action) is ClassObject.Add and action.added == change.added
    assert action.namespace_owner is action.obj
    action.run()
    assert live.live.Box.colour == "red"


def test_added_members_reach_the_live_class_its_instances_and_subclasses(live, core):
    box_class, small_class = live.live.Box, live.live.Small
    box, small = box_class(), small_class()
    # the attribute caches know the old state
    assert not hasattr(box, "colour") and not hasattr(small, "volume")
    action = add_action(live, ADDED, ["colour", "volume", "Lid"])
    action.run()
    assert live.live.Box is box_class
    assert box.colour == "red" and small.colour == "red"
    assert box.volume(2) == 18 and small.volume(1) == 9
    assert box_class.Lid.thick == 2
    assert core.reported == [action]
    # the new functions are filed with the code registry, for the class's module
    registry = core.code_registry
    filed = [f for functions in registry.functions_by_location.values() for f in functions]
    assert vars(box_class)["volume"] in filed
    assert registry.registered or registry.functions
    assert all(module is live.module for _, module in registry.registered + registry.functions)


def test_members_are_run_against_the_class_as_it_was(live, core):
    edited = edit(
        '    label = "box"\n', '    label = "box"\n    first = 1\n    second = first + 1\n'
    )
    action = add_action(live, edited, ["first", "second"])
    before = state(live.live.Box)
    with pytest.raises(UserError):
        action.run()
    assert state(live.live.Box) == before


def test_rollback_of_an_add_removes_what_it_added_and_keeps_the_rest(live, core):
    box_class = live.live.Box
    before = state(box_class)
    action = add_action(live, ADDED, ["colour", "volume", "Lid"])
    action.run()
    action.rollback()
    assert state(box_class) == before
    assert box_class.__module__ == live.name and box_class.__doc__ is None
    instance = box_class()
    assert not hasattr(instance, "colour") and not hasattr(instance, "volume")


def test_the_snapshot_is_the_class_as_it_is_when_the_action_runs(live, core):
    # What ran before the action (an earlier action, a before-reload function) is no part of what
    # its rollback undoes.
    action = add_action(live, ADDED, ["colour", "volume", "Lid"])
    live.live.Box.early = "kept"
    action.run()
    action.rollback()
    assert live.live.Box.early == "kept" and not hasattr(live.live.Box, "colour")


def test_a_write_that_fails_leaves_the_class_as_before(live, core):
    class Guarded(type):
        def __setattr__(cls, name, value):
            if name == "Lid":
                raise AttributeError("read-only name")
            super().__setattr__(name, value)

    # the same class body, under a metaclass that refuses one of the new names
    box_class = Guarded("Box", (live.live.Base,), dict(vars(live.live.Box)))
    live.live.Box = box_class
    before = state(box_class)
    action = add_action(live, ADDED, ["colour", "volume", "Lid"])
    with pytest.raises(AttributeError, match="read-only name"):
        action.run()
    assert state(box_class) == before
    assert core.reported == []


def test_an_added_method_uses_the_class_it_was_added_to(live, core):
    edited = edit(
        "    def area(self):\n",
        "    def perimeter(self):\n        return 4 * self.size\n\n    def area(self):\n",
    )
    action = add_action(live, edited, ["perimeter"])
    action.run()
    assert live.live.Small().perimeter() == 12
    assert "perimeter" in vars(live.live.Box)


def test_decorated_methods_are_set_as_the_decorated_objects(live, core):
    edited = edit(
        "    def area(self):\n",
        "    @staticmethod\n    def unit():\n        return 1\n\n"
        "    @classmethod\n    def named(cls):\n        return cls.__name__\n\n"
        "    def area(self):\n",
    )
    add_action(live, edited, ["unit", "named"]).run()
    namespace = vars(live.live.Box)
    assert isinstance(namespace["unit"], staticmethod)
    assert isinstance(namespace["named"], classmethod)
    assert live.live.Small().unit() == 1 and live.live.Small.named() == "Small"


def test_members_added_to_a_nested_class(live, core):
    inner = live.live.Outer.Inner
    instance = inner()
    edited = edit("        depth = 1\n", "        depth = 1\n        width = depth * 5\n")
    action = add_action(live, edited, ["width"], view="Outer.Inner")
    action.run()
    assert live.live.Outer.Inner is inner and instance.width == 5
    action.rollback()
    assert not hasattr(instance, "width")


# Changing and deleting attributes through the class's children


def test_a_changed_class_variable_is_seen_at_once_and_rolled_back(live, core):
    box_class = live.live.Box
    box, small = box_class(), live.live.Small()
    assert (box.area(), small.side) == (9, 3)
    change = live.only_change(edit("    size = 3\n", "    size = 4\n"), UpdateChange, "Box.size")
    variable = live.view("Box").child_for(change.old)
    assert isinstance(variable, VariableObject) and variable.parent.py_obj is box_class
    actions = variable.actions_for(change)
    for action in actions:
        action.run()
    assert live.live.Box is box_class
    assert (box.area(), small.area(), small.side) == (16, 16, 4)
    for action in reversed(actions):
        action.rollback()
    assert (box.area(), small.side) == (9, 3)


def test_a_deleted_class_variable_goes_and_comes_back(live, core):
    box, small = live.live.Box(), live.live.Small()
    assert small.label == "box"
    change = live.only_change(edit('    label = "box"\n', ""), DeleteChange, "Box.label")
    variable = live.view("Box").child_for(change.old)
    (action,) = variable.actions_for(change)
    action.run()
    assert not hasattr(box, "label") and not hasattr(small, "label")
    action.rollback()
    assert small.label == "box" and box.label == "box"


def test_apply_namespace_tells_the_class_of_every_write(live, core):
    box_class = live.live.Box
    small = live.live.Small()
    assert small.area() == 9  # the method is in the attribute caches now
    view = live.view("Box")
    namespace = dict(vars(box_class))
    namespace["area"] = lambda self: "new area"
    namespace["extra"] = 7
    del namespace["label"]
    view.apply_namespace(namespace)
    assert small.area() == "new area" and small.extra == 7 and not hasattr(small, "label")
    assert vars(box_class)["area"] is namespace["area"]
    # a mapping that is not a dict is taken too
    namespace["extra"] = 8
    view.apply_namespace(types.MappingProxyType(namespace))
    assert small.extra == 8


# Children


def test_a_property_accessor_is_the_accessor_of_the_property(live, core):
    box = live.view("Box")
    prop = vars(live.live.Box)["side"]
    getter = next(m for m in box.member.walk() if str(m.key) == "side__get__")
    setter = next(m for m in box.member.walk() if str(m.key) == "side__set__")
    assert box.child_value(setter) == ("side", prop.fset)
    assert box.lookup_child(getter) == ("side", prop.fget)


def test_a_missing_property_gives_no_child(live, core):
    box = live.view("Box")
    setter = next(m for m in box.member.walk() if str(m.key) == "side__set__")
    del live.live.Box.side
    assert box.child_for(setter) is None
    live.live.Box.side = 5  # no longer a property
    assert box.child_for(setter) is None


def test_other_children_are_looked_up_by_name(live, core):
    box = live.view("Box")
    size = next(m for m in box.member.walk() if m.relative_name == "Box.size")
    assert box.child_value(size) == ("size", 3)
    live.live.Box.size = 8
    assert box.child_for(size).py_obj == 8


def test_to_public(live, core):
    box = live.view("Box")
    view = box.to_public()
    assert isinstance(view, public.Class)
    assert view.py_obj is live.live.Box and view.name == "Box"
    assert view.fullname == f"{live.name}.Box"


def test_the_class_is_written_by_its_delta():
    written = []

    class Recording(type):
        def __setattr__(cls, name, value):
            written.append(("set", name))
            super().__setattr__(name, value)

        def __delattr__(cls, name):
            written.append(("del", name))
            super().__delattr__(name)

    class Live(metaclass=Recording):
        kept = [1]
        changed = 1
        dropped = 2

    kept = Live.kept
    mapping = dict(vars(Live), changed=5, added=6)
    del mapping["dropped"]
    ClassObject.apply_namespace(types.SimpleNamespace(py_obj=Live), mapping)
    # an untouched name is not written, so another thread's write to it would stay
    assert sorted(written) == [("del", "dropped"), ("set", "added"), ("set", "changed")]
    assert Live.kept is kept and (Live.changed, Live.added) == (5, 6)
    assert not hasattr(Live, "dropped")
