"""The dataclass kind on real dataclasses of modules loaded from files and reloaded by their
saves: which classes it takes, which changes regenerate a class, what the live class holds after
the regeneration (fields, generated methods, class-level defaults) while its instances keep their
values, and a failure at any point leaving the class and the module as they were."""

import abc
import ast
import dataclasses
import inspect

import pytest

from support.module_models import make_model
from tamberlox.keldro import objects, public
from tamberlox.keldro.foundation.errors import ReloaderMessageError, UserError
from tamberlox.keldro.objects import dataclass_support
from tamberlox.keldro.objects.class_kinds import ClassObject
from tamberlox.keldro.objects.dataclass_support import DataclassObject
from tamberlox.keldro.objects.kind_registry import KindRegistry
from tamberlox.keldro.objects.module_object import ModuleObject
from tamberlox.keldro.source_analysis.module_diff import AddChange, ModuleDiff, UpdateChange


SOURCE = """\
import dataclasses
from dataclasses import dataclass, field
from typing import ClassVar, List

made = 0


def tag():
    global made
    made += 1
    return "t%d" % made


class Plain:
    size = 1


@dataclass
class Point:
    x: int
    y: int = 0

    def norm(self):
        return abs(self.x) + abs(self.y)


@dataclass(frozen=True)
class Frozen:
    name: str
    level: int = 1


@dataclass(order=True)
class Ranked:
    rank: int
    tags: List[str] = field(default_factory=list)
    limit: ClassVar[int] = 10


@dataclass
class Child(Point):
    z: int = 5


class Undecorated(Point):
    pass


@dataclass
class Holder:
    class Inner:
        pass

    inner: object = Inner
"""


def edit(old, new, text=SOURCE):
    assert text.count(old) == 1, old
    return text.replace(old, new)


def names(cls):
    return [f.name for f in dataclasses.fields(cls)]


def own_state(cls):
    """What the class binds itself, by identity."""
    return {name: id(value) for name, value in vars(cls).items()}


def reload(project, text):
    project.save("pkg.mod", text)
    update = project.update("pkg.mod")
    update.run()
    return update


def view_of(project, module, name):
    model = project.model("pkg.mod")
    code = project.core.module_registry.get_by_path(model.file, module.__name__).code
    module_object = ModuleObject(py_obj=module, member=model, code=code)
    member = next(m for m in model.walk() if m.relative_name == name)
    return module_object.child_for(member)


def changes(project, text):
    new = make_model(project.path("pkg.mod"), "pkg.mod", text=text)
    return ModuleDiff(old=project.model("pkg.mod"), new=new).collect_all()


def class_update(project, text, name):
    found = [
        c
        for c in changes(project, text)
        if type(c) is UpdateChange and c.old.relative_name == name
    ]
    assert len(found) == 1, found
    return found[0]


# Shape


def test_record_shape():
    assert DataclassObject.__bases__ == (ClassObject,)
    assert (DataclassObject.__module__, DataclassObject.__qualname__) == (
        "tamberlox.keldro.objects.dataclass_support",
        "DataclassObject",
    )
    assert DataclassObject.type_name == "DataClass"
    assert DataclassObject.priority() == ClassObject.priority() + 10 == 40
    assert DataclassObject.parent_types() == [ClassObject, ModuleObject]
    assert abc.ABC not in DataclassObject.__bases__
    update = DataclassObject.Update
    assert update.__bases__ == (ClassObject.Update,) and update.name == "Update"
    assert update.__qualname__ == "DataclassObject.Update"
    assert list(inspect.signature(update).parameters) == ["obj", "new", "node"]
    fields = names(update)
    assert fields[-2:] == ["node", "saved_attrs"]
    assert fields.index("obj") == 0 and fields.index("namespace_owner") < fields.index("node")
    assert update.generated_attrs == [
        "__dataclass_fields__",
        "__annotations__",
        "__dataclass_params__",
        "__repr__",
        "__init__",
    ]
    assert dataclass_support.__all__ == ["DataclassObject"]


def test_the_package_exports_it_between_the_class_kinds_and_the_module_object():
    exported = list(objects.__all__)
    assert exported.index("ClassObject") < exported.index("DataclassObject")
    assert exported.index("DataclassObject") < exported.index("ModuleObject")
    registry = KindRegistry()
    for parent in (ModuleObject, ClassObject):
        order = registry.children_by_parent[parent]
        assert order.index(DataclassObject) < order.index(ClassObject)


@pytest.mark.parametrize(
    "name, expected",
    [
        ("Point", DataclassObject),
        ("Frozen", DataclassObject),
        ("Child", DataclassObject),
        # inherits the field table, so it is a dataclass view too
        ("Undecorated", DataclassObject),
        ("Plain", ClassObject),
    ],
)
def test_classes_are_wrapped_by_their_kind(project, name, expected):
    module = project.load("pkg.mod", SOURCE)
    assert type(view_of(project, module, name)) is expected


def test_matches_needs_a_class_of_the_member_name(project):
    module = project.load("pkg.mod", SOURCE)
    member = next(m for m in project.model("pkg.mod").walk() if m.relative_name == "Point")
    assert DataclassObject.matches(member, module.Point, None)
    assert not DataclassObject.matches(member, module.Point(1), None)  # an instance
    assert not DataclassObject.matches(member, module.Frozen, None)  # another name
    assert not DataclassObject.matches(member, module.Plain, None)


# Deciding on an update


@pytest.mark.parametrize(
    "old, new, regenerates",
    [
        ("        return abs(self.x) + abs(self.y)", "        return self.x", False),
        ("    def norm(self):", "    def norm(self, scale=1):", False),
        ("    y: int = 0\n", "    y: int = 0  # the second coordinate\n\n", False),
        ("    y: int = 0\n", "    y: int = 1\n", True),
        ("    y: int = 0\n", "    y: float = 0\n", True),
        ("    y: int = 0\n", "    y: int = 0\n    label: str = ''\n", True),
        ("@dataclass\nclass Point:", "@dataclass(eq=False)\nclass Point:", True),
        ("class Point:\n", 'class Point:\n    """A point."""\n\n', True),
        ("class Point:\n", "class Point:\n    origin = None\n", True),
    ],
)
def test_on_update_regenerates_only_for_more_than_plain_methods(project, old, new, regenerates):
    module = project.load("pkg.mod", SOURCE)
    change = class_update(project, edit(old, new), "Point")
    actions = view_of(project, module, "Point").on_update(change)
    if not regenerates:
        assert actions == []
        return
    [action] = actions
    assert type(action) is DataclassObject.Update
    assert action.new is change.new and action.node is change.node
    assert isinstance(action.node, ast.ClassDef)


def test_a_change_of_the_bases_is_refused_as_for_a_class(project):
    module = project.load("pkg.mod", SOURCE)
    text = edit("class Child(Point):", "class Child(Frozen):")
    change = class_update(project, text, "Child")
    with pytest.raises(ReloaderMessageError) as refused:
        view_of(project, module, "Child").on_update(change)
    with pytest.raises(ReloaderMessageError) as as_class:
        ClassObject.on_update(view_of(project, module, "Child"), change)
    assert str(refused.value) == str(as_class.value)
    assert "Changed base class for class" in str(refused.value)


def test_only_added_fields_need_no_addition(project):
    module = project.load("pkg.mod", SOURCE)
    view = view_of(project, module, "Point")
    added = "    y: int = 0\n    w: int = 2\n\n    def m(self):\n        return 1\n"
    text = edit("    y: int = 0\n", added)
    field_added, method_added = [c for c in changes(project, text) if isinstance(c, AddChange)]
    assert [m.name for m in field_added.added] == ["w"]
    assert view.on_add(field_added) == []
    # a method added with a field: the whole addition, the field too, goes to the class's Add
    both = dataclasses.replace(field_added, added=field_added.added + method_added.added)
    [add] = view.on_add(both)
    assert type(add) is ClassObject.Add and [m.name for m in add.added] == ["w", "m"]


def test_child_for_gives_only_methods(project):
    module = project.load("pkg.mod", SOURCE)
    model = project.model("pkg.mod")
    member = {m.relative_name: m for m in model.walk()}
    view = view_of(project, module, "Point")
    assert view.child_for(member["Point.y"]) is None
    assert view.child_for(member["Point.norm"]).py_obj is module.Point.norm
    assert view_of(project, module, "Holder").child_for(member["Holder.Inner"]) is None


def test_to_public_is_a_data_class(project):
    module = project.load("pkg.mod", SOURCE)
    shown = view_of(project, module, "Point").to_public()
    assert isinstance(shown, public.DataClass) and shown.py_obj is module.Point


# Regeneration through a reload


def test_added_retyped_and_defaulted_fields(project):
    module = project.load("pkg.mod", SOURCE)
    cls = module.Point
    old = cls(3, 4)
    text = edit(
        "    x: int\n    y: int = 0\n", "    x: float\n    y: int = 7\n    label: str = 'p'\n"
    )
    update = reload(project, text)
    assert [a.describe() for a in update.actions if isinstance(a, DataclassObject.Update)] == [
        "Update DataClass: Point(18-25)"
    ]
    assert module.Point is cls
    assert cls.__doc__ == "Point(x: float, y: int = 7, label: str = 'p')"
    assert names(cls) == ["x", "y", "label"]
    assert dataclasses.fields(cls)[0].type is float and cls.__annotations__["x"] is float
    assert (old.x, old.y) == (3, 4) and isinstance(old, cls)
    new = cls(1)
    assert (new.x, new.y, new.label) == (1, 7, "p")
    assert repr(new) == "Point(x=1, y=7, label='p')"
    assert new == cls(1) and new != cls(1, label="q")  # the new field takes part in __eq__
    assert cls.y == 7 and cls.label == "p"  # the class-level defaults follow
    assert new.norm() == 8  # the developer's method is untouched


def test_removed_fields_leave_the_class(project):
    module = project.load("pkg.mod", SOURCE)
    cls = module.Point
    old = cls(3, 4)
    reload(project, edit("    y: int = 0\n", ""))
    assert names(cls) == ["x"]
    assert not hasattr(cls, "y") and "y" not in cls.__annotations__
    assert repr(cls(2)) == "Point(x=2)"
    with pytest.raises(TypeError):
        cls(1, 2)
    assert old.y == 4  # existing instances keep their values


def test_a_frozen_class_stays_frozen(project):
    module = project.load("pkg.mod", SOURCE)
    cls = module.Frozen
    old = cls("a")
    reload(project, edit("    level: int = 1\n", "    level: int = 2\n    extra: str = 'e'\n"))
    new = cls("b")
    assert (new.level, new.extra) == (2, "e") and (old.name, old.level) == ("a", 1)
    for instance, attribute in ((new, "extra"), (new, "name"), (old, "level")):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(instance, attribute, 0)
    assert hash(new) == hash(cls("b"))
    assert cls.__dataclass_params__.frozen


def test_ordering_and_default_factories_follow_the_new_fields(project):
    module = project.load("pkg.mod", SOURCE)
    cls = module.Ranked
    cls.limit = 11  # set by the program; its statement does not change
    text = edit(
        "    tags: List[str] = field(default_factory=list)\n",
        "    tags: List[str] = field(default_factory=lambda: ['new'])\n    second: int = 0\n",
    )
    reload(project, text)
    assert names(cls) == ["rank", "tags", "second"]
    first, other = cls(1), cls(1)
    assert first.tags == ["new"] and first.tags is not other.tags
    assert not hasattr(cls, "tags")  # a factory field has no class-level default
    assert cls(1, second=1) > cls(1, second=0)  # the order compares the new field too
    assert cls.limit == 11


def test_inheritance_between_dataclasses(project):
    module = project.load("pkg.mod", SOURCE)
    child = module.Child
    reload(project, edit("    z: int = 5\n", "    z: int = 6\n    w: int = 0\n"))
    assert names(child) == ["x", "y", "z", "w"]
    assert repr(child(1)) == "Child(x=1, y=0, z=6, w=0)"
    assert child.__bases__ == (module.Point,)
    # the parent's change reaches a subclass that inherits its generated attributes
    undecorated = module.Undecorated
    saved = project.path("pkg.mod").read_text()
    reload(project, edit("    y: int = 0\n", "    y: int = 0\n    q: int = 9\n", saved))
    assert names(module.Point) == ["x", "y", "q"]
    assert names(undecorated) == ["x", "y", "q"] and undecorated(1).q == 9


def test_a_nested_class_is_not_made_again(project):
    module = project.load("pkg.mod", SOURCE)
    inner = module.Holder.Inner
    more = "    inner: object = Inner\n    count: int = 0\n"
    reload(project, edit("    inner: object = Inner\n", more))
    assert module.Holder.Inner is inner and module.Holder().inner is inner
    assert "Inner" not in vars(module)  # lent for the run only


def test_what_the_statement_writes_to_the_globals_stays(project):
    module = project.load("pkg.mod", SOURCE)
    text = edit("    level: int = 1\n", "    level: int = 1\n    mark: str = tag()\n")
    reload(project, text)
    assert module.made == 1 and module.Frozen("a").mark == "t1"
    assert "name" not in vars(module) and "__dataclass_fields__" not in vars(module)


# Failures and rollback


def test_a_failing_regeneration_leaves_class_and_module_as_they_were(project):
    module = project.load("pkg.mod", SOURCE)
    before_class = own_state(module.Point)
    before_module = dict(vars(module))
    # a field without a default after one with a default: the decorator refuses it
    with pytest.raises(UserError):
        reload(project, edit("    y: int = 0\n", "    y: int = 0\n    w: int\n"))
    assert own_state(module.Point) == before_class
    assert vars(module) == before_module


GUARDED = """\
from dataclasses import dataclass

refused = []


class Guarded(type):
    def __setattr__(cls, name, value):
        if (id(cls), name) in refused:
            raise RuntimeError("refused " + name)
        super().__setattr__(name, value)


@dataclass
class Record(metaclass=Guarded):
    a: int = 1
"""


def test_a_failing_write_puts_every_attribute_back(project):
    module = project.load("pkg.mod", GUARDED)
    cls = module.Record
    before = own_state(cls)
    # __dataclass_fields__ and __annotations__ are written before __repr__ fails
    module.refused.append((id(cls), "__repr__"))
    with pytest.raises(RuntimeError, match="refused __repr__"):
        reload(project, edit("    a: int = 1\n", "    a: int = 1\n    b: int = 2\n", GUARDED))
    assert own_state(cls) == before
    assert names(cls) == ["a"] and repr(cls()) == "Record(a=1)"


def test_rollback_restores_what_prepare_found(project):
    module = project.load("pkg.mod", SOURCE)
    cls = module.Point
    project.save("pkg.mod", edit("    y: int = 0\n", "    y: int = 0\n    w: int = 2\n"))
    update = project.update("pkg.mod")
    [action] = [a for a in update.actions if type(a) is DataclassObject.Update]

    def shown(self):
        return "shown"

    cls.__repr__ = shown  # after planning, before the run
    before = own_state(cls)
    action.prepare()
    action.execute()
    assert names(cls) == ["x", "y", "w"] and cls.w == 2
    action.rollback()
    assert own_state(cls) == before and repr(cls(1)) == "shown"
    assert names(cls) == ["x", "y"] and not hasattr(cls, "w")


def test_a_reload_that_fails_later_takes_the_regeneration_back(project):
    module = project.load("pkg.mod", SOURCE)
    cls = module.Point
    before = own_state(cls)
    old = cls(1, 2)
    text = edit("    y: int = 0\n", "    y: int = 0\n    w: int = 2\n") + "\nboom = 1 / 0\n"
    with pytest.raises(UserError):
        reload(project, text)
    assert own_state(cls) == before
    assert names(cls) == ["x", "y"] and repr(cls(1)) == "Point(x=1, y=0)" and old.y == 2


def test_an_update_never_prepared_rolls_back_to_nothing(project):
    module = project.load("pkg.mod", SOURCE)
    before = own_state(module.Point)
    change = class_update(project, edit("    y: int = 0\n", "    y: int = 1\n"), "Point")
    [action] = view_of(project, module, "Point").on_update(change)
    action.rollback()
    assert action.saved_attrs is None and own_state(module.Point) == before


def test_a_class_without_annotations_keeps_the_empty_one_it_was_given(project):
    module = project.load("pkg.mod", SOURCE)
    cls = module.Undecorated
    assert "__annotations__" not in vars(cls)
    text = edit("class Undecorated(Point):\n    pass\n", "class Undecorated(Point):\n    n = 1\n")
    change = class_update(project, text, "Undecorated")
    [action] = view_of(project, module, "Undecorated").on_update(change)
    action.prepare()
    action.execute()
    assert cls.n == 1 and vars(cls)["__annotations__"] == {}
    action.rollback()
    assert vars(cls)["__annotations__"] == {} and not hasattr(cls, "n")
