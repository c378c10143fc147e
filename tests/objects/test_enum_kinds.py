"""The enum kinds on real enumerations of modules loaded from files and reloaded by saves: a
member's value changed, members added and deleted, the enumeration's methods edited, and each
of these rolled back, with the enumeration and its members kept as the same objects throughout
and its three member tables (names, member map, value map) exactly as the enumeration itself
would keep them."""

import dataclasses
import inspect
import pickle

import pytest

from tamberlox.keldro import public
from tamberlox.keldro.objects import class_kinds
from tamberlox.keldro.objects.base import ContainerObject, ReloadableObject
from tamberlox.keldro.objects.class_kinds import ClassObject, EnumAttrObject, EnumObject
from tamberlox.keldro.objects.kind_registry import KindRegistry
from tamberlox.keldro.objects.module_object import ModuleObject
from tamberlox.keldro.source_analysis.module_diff import AddChange


# One enumeration of each family, with three members; `values` are the members' values, and
# `other` and `another` two fresh values of the family.
FAMILIES = {
    "Enum": ("enum.Enum", ["1", "2", "3"], "7", "11"),
    "IntEnum": ("enum.IntEnum", ["1", "2", "3"], "7", "11"),
    "Flag": ("enum.Flag", ["1", "2", "4"], "8", "16"),
    "str mixin": ("str, enum.Enum", ['"a"', '"b"', '"c"'], '"g"', '"k"'),
}

TEMPLATE = """\
import enum


class E({bases}):
    A = {a}
    B = {b}
    C = {c}

    def describe(self):
        return "member " + self.name


HELD = E.B
HOLDERS = {{"b": E.B}}
"""


class Family:
    def __init__(self, name):
        self.name = name
        self.bases, self.values, self.other, self.another = FAMILIES[name]
        a, b, c = self.values
        self.source = TEMPLATE.format(bases=self.bases, a=a, b=b, c=c)

    def edit(self, old, new):
        assert self.source.count(old) == 1, old
        return self.source.replace(old, new)

    def value(self, text):
        return eval(text)


@pytest.fixture(params=list(FAMILIES))
def family(request):
    return Family(request.param)


def tables(enum_class):
    """Everything a reload may touch in an enumeration, by identity and in order."""
    return (
        list(enum_class._member_names_),
        [(name, id(member)) for name, member in enum_class._member_map_.items()],
        [(value, id(member)) for value, member in enum_class._value2member_map_.items()],
        {name: id(value) for name, value in vars(enum_class).items()},
        {name: member._value_ for name, member in enum_class._member_map_.items()},
        [id(member) for member in enum_class],
    )


def reload(project, name, text):
    """Saves `text` and reloads the module; returns the history of the reload."""
    project.save(name, text)
    history = []
    project.update(name, history).run()
    return history


def roll_back(history):
    for entry in reversed(history):
        entry.rollback()


def moved(action):
    # A method below an edited line follows its new lines quietly; no change of its own.
    return action.name == "Move"


def descriptions(history):
    return [entry.describe() for entry in history[1:] if not moved(entry)]


# Shape


def test_record_shape():
    assert EnumObject.__bases__ == (ClassObject,)
    assert EnumAttrObject.__bases__ == (ReloadableObject,)
    for kind in (EnumObject, EnumAttrObject):
        assert kind.__module__ == "tamberlox.keldro.objects.class_kinds"
        assert [f.name for f in dataclasses.fields(kind)] == [
            "module",
            "py_obj",
            "member",
            "parent",
            "key",
        ]
    assert (EnumObject.type_name, EnumObject.priority()) == ("Enum", 40)
    assert (EnumAttrObject.type_name, EnumAttrObject.priority()) == ("EnumAttr", 10000000000)
    assert EnumObject.parent_types() == [ModuleObject, ClassObject]
    assert EnumAttrObject.parent_types() == [EnumObject]
    add, update, delete = EnumObject.Add, EnumAttrObject.Update, EnumAttrObject.Delete
    assert add.__bases__ == (ContainerObject.Add,) and add.__qualname__ == "EnumObject.Add"
    assert update.__bases__ == (ReloadableObject.Update,)
    assert delete.__bases__ == (ReloadableObject.Delete,)
    assert list(inspect.signature(add).parameters) == ["obj", "old_member", "new", "node", "added"]
    assert list(inspect.signature(update).parameters) == ["obj", "new"]
    assert list(inspect.signature(delete).parameters) == ["obj"]


def test_the_module_exports_both_kinds_and_the_registry_places_them():
    exported = class_kinds.__all__
    assert exported.index("ClassObject") < exported.index("EnumObject")
    assert exported.index("EnumObject") + 1 == exported.index("EnumAttrObject")
    registry = KindRegistry()
    assert {EnumObject, EnumAttrObject} <= set(registry.kinds)
    in_module = registry.children_by_parent[ModuleObject]
    assert in_module.index(EnumObject) < in_module.index(ClassObject)
    in_enum = registry.children_by_parent[EnumObject]
    assert in_enum[0] is EnumAttrObject and ClassObject in in_enum


def test_parent_types_follow_the_module_at_the_call(monkeypatch):
    class Replacement(EnumObject):
        pass

    monkeypatch.setattr(class_kinds, "EnumObject", Replacement)
    assert EnumAttrObject.parent_types() == [Replacement]


# Classification

KINDS = """\
import enum


class Color(enum.Enum):
    RED = 1

    def shade(self):
        return "dark"


class Perm(enum.IntFlag):
    R = 4


class Plain:
    pass


class Holder:
    class Inner(enum.Enum):
        X = 1


Called = enum.Enum("Called", "ONE TWO")
Default = Color
"""


def module_object(project, engine, name):
    """The module object of a loaded module over its current model, as a reload makes it."""
    info = engine.module_registry.get_by_path(project.path(name), name)
    return ModuleObject(py_obj=info.py_obj, member=project.model(name), code=info.code)


def views(project, engine, name="pkg.kinds"):
    module = project.load(name, KINDS)
    module_object_ = module_object(project, engine, name)
    model = project.model(name)

    def view(relative):
        obj = module_object_
        for part in relative.split("."):
            prefix = "" if obj is module_object_ else obj.member.relative_name + "."
            member = next(m for m in model.walk() if m.relative_name == prefix + part)
            obj = obj.child_for(member)
        return obj

    return module, view


@pytest.mark.parametrize(
    "relative, kind",
    [
        ("Color", EnumObject),
        ("Perm", EnumObject),
        ("Plain", ClassObject),
        ("Holder.Inner", EnumObject),
        ("Color.RED", EnumAttrObject),
        ("Perm.R", EnumAttrObject),
        ("Holder.Inner.X", EnumAttrObject),
    ],
)
def test_kinds_of_live_values(project, engine, relative, kind):
    module, view = views(project, engine)
    obj = view(relative)
    assert type(obj) is kind
    assert obj.py_obj is eval(relative, vars(module))


def test_a_method_of_an_enumeration_is_no_member(project, engine):
    _, view = views(project, engine)
    shade = view("Color.shade")
    assert not isinstance(shade, EnumAttrObject) and shade is not None


@pytest.mark.parametrize("name", ["Called", "Default"])
def test_a_variable_bound_to_an_enumeration_is_no_enumeration_view(project, engine, name):
    # Its change is no change of a class statement, which is what the enumeration view answers.
    _, view = views(project, engine)
    assert not isinstance(view(name), (EnumObject, ClassObject))


@pytest.mark.parametrize(
    "old, new, now",
    [
        ('"ONE TWO"', '"ONE TWO THREE"', lambda m: [c.name for c in m.Called]),
        ('"x y"', '"x y z"', lambda m: list(m.Point._fields)),
    ],
    ids=["functional enum", "namedtuple"],
)
def test_a_class_made_by_a_call_is_reloaded_as_its_variable(project, old, new, now):
    # Taken for a class statement, its change would be compared as a class header it lacks, and
    # the planning of the whole reload would fail.
    source = KINDS.replace("import enum\n", "import collections\nimport enum\n")
    source += 'Point = collections.namedtuple("Point", "x y")\n'
    module = project.load("pkg.mod", source)
    before = now(module)
    history = reload(project, "pkg.mod", source.replace(old, new))
    assert [entry.describe().split(": ")[0] for entry in history[1:]] == ["Update Variable"]
    assert now(module) == before + [new.strip('"').split()[-1]]


def test_matches(project, engine):
    module, view = views(project, engine)
    color = view("Color")
    assert EnumObject.matches(color.member, module.Color, None)
    assert not EnumObject.matches(color.member, module.Plain, None)
    assert not EnumObject.matches(color.member, module.Color.RED, None)
    assert EnumAttrObject.matches(None, module.Color.RED, None)
    assert EnumAttrObject.matches(None, module.Perm.R, None)
    assert not EnumAttrObject.matches(None, module.Color, None)
    assert not EnumAttrObject.matches(None, 1, None)


def test_to_public(project, engine):
    module, view = views(project, engine)
    color, red = view("Color"), view("Color.RED")
    assert isinstance(color.to_public(), public.Enum)
    assert color.to_public().py_obj is module.Color
    assert isinstance(red.to_public(), public.EnumAttr)
    assert red.to_public().py_obj is module.Color.RED and red.to_public().name == "RED"


# A member's value


def changed_value(family):
    return family.edit(f"B = {family.values[1]}", f"B = {family.other}")


def test_a_changed_value_is_the_same_member_with_the_new_value(project, family):
    module = project.load("pkg.mod", family.source)
    E = module.E
    a, b, c = E.A, E.B, E.C
    old, new = family.value(family.values[1]), family.value(family.other)
    history = reload(project, "pkg.mod", changed_value(family))
    assert descriptions(history) == ["Update EnumAttr: E.B(6)"]
    assert module.E is E and (E.A, E.B, E.C) == (a, b, c)
    assert b.value == new and b.name == "B"
    # looked up by its new value, by name and as held elsewhere, it is the same member
    assert E(new) is b and E["B"] is b and module.HELD is b and module.HOLDERS["b"] is b
    with pytest.raises(ValueError):
        E(old)
    assert list(E) == [a, b, c] and list(E.__members__) == ["A", "B", "C"]
    assert b.describe() == "member B"
    assert pickle.loads(pickle.dumps(b)) is b


def test_rolling_back_a_value_change_restores_everything(project, family):
    module = project.load("pkg.mod", family.source)
    before = tables(module.E)
    history = reload(project, "pkg.mod", changed_value(family))
    roll_back(history)
    assert tables(module.E) == before
    assert module.E(family.value(family.values[1])) is module.HELD


def test_a_member_whose_value_changed_can_be_deleted_later(project, family):
    module = project.load("pkg.mod", family.source)
    E = module.E
    edited = changed_value(family)
    reload(project, "pkg.mod", edited)
    reload(project, "pkg.mod", edited.replace(f"    B = {family.other}\n", ""))
    assert list(E) == [E.A, E.C] and "B" not in E.__members__
    with pytest.raises(ValueError):
        E(family.value(family.other))


def test_a_class_body_sees_the_names_of_its_module(project):
    # The enumeration has a member spelled like a name of the module that its body reads before
    # the member is defined: the new body must read the module's name, not the member.
    source = (
        "import enum\n\nSCALE = 10\n\n\n"
        "class Size(enum.Enum):\n    SMALL = SCALE * 1\n    SCALE = 2\n"
    )
    module = project.load("pkg.mod", source)
    small = module.Size.SMALL
    reload(project, "pkg.mod", source.replace("SCALE * 1", "SCALE * 3"))
    assert module.Size.SMALL is small and small.value == 30 and module.Size(30) is small


def test_a_nested_enumerations_member_changes(project):
    source = (
        "import enum\n\n\n"
        "class Holder:\n    class Inner(enum.Enum):\n        X = 1\n        Y = 2\n"
    )
    module = project.load("pkg.mod", source)
    inner = module.Holder.Inner
    x = inner.X
    before = tables(inner)
    history = reload(project, "pkg.mod", source.replace("X = 1", "X = 5"))
    assert module.Holder.Inner is inner and inner.X is x and inner(5) is x
    roll_back(history)
    assert tables(inner) == before


def test_flag_combinations_follow_a_changed_value(project):
    source = "import enum\n\n\nclass Perm(enum.Flag):\n    R = 1\n    W = 2\n    X = 4\n"
    module = project.load("pkg.mod", source)
    Perm = module.Perm
    read = Perm.R
    assert Perm(3) == Perm.R | Perm.W  # a combination the flag keeps for its value
    reload(project, "pkg.mod", source.replace("R = 1", "R = 8"))
    assert Perm.R is read and (Perm.R | Perm.W).value == 10
    assert Perm(8) is read and Perm(10) == Perm.R | Perm.W
    with pytest.raises(ValueError):
        Perm(3)


# Members added


def added_source(family):
    return family.edit(
        f"    C = {family.values[2]}\n",
        f"    C = {family.values[2]}\n    D = {family.other}\n    F = {family.other}\n",
    )


def test_added_members_join_the_live_enumeration(project, family):
    module = project.load("pkg.mod", family.source)
    E = module.E
    a, b, c = E.A, E.B, E.C
    history = reload(project, "pkg.mod", added_source(family))
    assert descriptions(history) == ["Add Variable: E.D(8)", "Add Variable: E.F(9)"]
    assert module.E is E
    d = E.D
    assert type(d) is E and isinstance(d, E) and d.__objclass__ is E
    assert list(E) == [a, b, c, d] and list(E.__members__) == ["A", "B", "C", "D", "F"]
    # F repeats D's value: it is another name of the same member, as in a fresh enumeration
    assert E.F is d and E["F"] is d and E["D"] is d
    assert E(family.value(family.other)) is d and d in E
    assert d.describe() == "member D" and pickle.loads(pickle.dumps(d)) is d
    assert (E.A, E.B, E.C, module.HELD) == (a, b, c, b)


def test_rolling_back_an_add_restores_everything(project, family):
    module = project.load("pkg.mod", family.source)
    before = tables(module.E)
    history = reload(project, "pkg.mod", added_source(family))
    roll_back(history)
    assert tables(module.E) == before
    assert not hasattr(module.E, "D") and "F" not in module.E.__members__


def enum_add(project, engine, edited, names):
    """The enumeration's Add of the members `names` of the edited text, as one action."""
    from support.module_models import make_model

    path = project.path("pkg.mod")
    module_object_ = module_object(project, engine, "pkg.mod")
    new_model = make_model(path, "pkg.mod", text=edited)
    old_enum = next(m for m in project.model("pkg.mod").walk() if m.relative_name == "E")
    new_enum = next(m for m in new_model.walk() if m.relative_name == "E")
    added = [m for m in new_enum.walk() if m.relative_name in {"E." + n for n in names}]
    added.sort(key=lambda m: names.index(m.name))
    obj = module_object_.child_for(old_enum)
    change = AddChange(old=old_enum, new=new_enum, node=added[0].block.node, added=added)
    (action,) = obj.actions_for(change)
    assert type(action) is EnumObject.Add
    return action


METHOD = "\n    def shout(self):\n        return self.name + '!'\n"


def test_one_added_method_reaches_every_member(project, engine, family):
    module = project.load("pkg.mod", family.source)
    before = tables(module.E)
    edited = family.edit("\n    def describe", METHOD + "\n    def describe")
    history = reload(project, "pkg.mod", edited)
    assert module.E.A.shout() == "A!" and module.HELD.shout() == "B!"
    roll_back(history)
    assert tables(module.E) == before and not hasattr(module.E.A, "shout")


def test_a_method_added_with_a_member_is_left_and_only_the_member_rolled_back(project, engine):
    family = Family("Enum")
    module = project.load("pkg.mod", family.source)
    before = tables(module.E)
    edited = family.edit("\n    def describe", "    D = 9\n" + METHOD + "\n    def describe")
    action = enum_add(project, engine, edited, ["shout", "D"])
    action.run()
    assert module.E.D.value == 9 and not hasattr(module.E, "shout")
    action.rollback()
    assert tables(module.E) == before


def test_the_tables_an_add_restores_are_those_it_found_when_it_ran(project, engine):
    # A member added after the action was made, but before it ran, is no part of its rollback.
    family = Family("Enum")
    module = project.load("pkg.mod", family.source)
    action = enum_add(project, engine, added_source(family), ["D"])
    earlier = enum_add(project, engine, family.edit("    A = 1\n", "    A = 1\n    Z = 0\n"), ["Z"])
    earlier.run()
    before = tables(module.E)
    action.run()
    action.rollback()
    assert tables(module.E) == before and module.E(0) is module.E.Z


# Members deleted


def test_a_deleted_member_goes_and_comes_back_as_the_same_object(project, family):
    module = project.load("pkg.mod", family.source)
    E = module.E
    a, b, c = E.A, E.B, E.C
    before = tables(E)
    history = reload(project, "pkg.mod", family.edit(f"    B = {family.values[1]}\n", ""))
    assert descriptions(history)[0] == "Delete EnumAttr: E.B(6)"
    assert list(E) == [a, c] and list(E.__members__) == ["A", "C"]
    assert "B" not in vars(E) and b not in E
    with pytest.raises(KeyError):
        E["B"]
    with pytest.raises(ValueError):
        E(family.value(family.values[1]))
    # what still holds the member keeps a working member
    assert module.HELD is b and b.name == "B" and b.describe() == "member B"
    roll_back(history)
    assert tables(E) == before
    assert E.B is b and E["B"] is b and list(E) == [a, b, c]


def test_deleting_an_alias_keeps_its_member(project):
    source = "import enum\n\n\nclass E(enum.Enum):\n    A = 1\n    SAME = 1\n    B = 2\n"
    module = project.load("pkg.mod", source)
    E = module.E
    a = E.A
    before = tables(E)
    history = reload(project, "pkg.mod", source.replace("    SAME = 1\n", ""))
    assert list(E.__members__) == ["A", "B"] and E.A is a and E(1) is a and list(E) == [a, E.B]
    roll_back(history)
    assert tables(E) == before and E.SAME is a


# Methods of the enumeration


def test_an_edited_method_is_seen_by_every_member(project, family):
    module = project.load("pkg.mod", family.source)
    before = tables(module.E)
    history = reload(project, "pkg.mod", family.edit('"member " + self.name', '"was " + self.name'))
    assert module.E.A.describe() == "was A" and module.HELD.describe() == "was B"
    roll_back(history)
    assert tables(module.E) == before and module.E.A.describe() == "member A"


# Failures


EVERYTHING = {
    "value": ("B = {b}", "B = {another}"),
    "deleted": ("    C = {c}\n", ""),
    "added": ("    A = {a}\n", "    A = {a}\n    D = {other}\n"),
    "method": ('"member "', '"new "'),
}


def edit_everything(family):
    a, b, c = family.values
    fill = dict(a=a, b=b, c=c, other=family.other, another=family.another)
    text = family.source
    for old, new in EVERYTHING.values():
        old, new = old.format(**fill), new.format(**fill)
        assert text.count(old) == 1
        text = text.replace(old, new)
    return text


@pytest.mark.parametrize("position", range(4))
def test_a_failing_action_leaves_the_enumeration_exactly_as_before(project, family, position):
    module = project.load("pkg.mod", family.source)
    E = module.E
    before = tables(E)
    project.save("pkg.mod", edit_everything(family))
    update = project.update("pkg.mod", [])
    assert len(update.actions) == 4
    failing = update.actions[position]
    execute = failing.execute

    def fail():
        execute()
        raise RuntimeError("failed")

    failing.execute = fail
    with pytest.raises(RuntimeError, match="failed"):
        update.run()
    assert module.E is E and tables(E) == before


def test_actions_that_never_ran_change_nothing_when_rolled_back(project, engine):
    family = Family("Enum")
    module = project.load("pkg.mod", family.source)
    before = tables(module.E)
    project.save("pkg.mod", edit_everything(family))
    for action in reversed(project.update("pkg.mod", []).actions):
        action.rollback()
    assert tables(module.E) == before


@pytest.mark.parametrize(
    "edit", [("    B = 2\n", ""), ("B = 2", "B = 5")], ids=["delete", "update"]
)
def test_a_member_action_restores_the_tables_it_found_when_it_ran(project, engine, edit):
    # A member added after the action was planned, but before it ran, stays on its rollback.
    family = Family("Enum")
    module = project.load("pkg.mod", family.source)
    project.save("pkg.mod", family.edit(*edit))
    (action,) = [a for a in project.update("pkg.mod", []).actions if not moved(a)]
    earlier = enum_add(project, engine, family.edit("    A = 1\n", "    A = 1\n    Z = 0\n"), ["Z"])
    earlier.run()
    before = tables(module.E)
    action.run()
    action.rollback()
    assert tables(module.E) == before and module.E(0) is module.E.Z


def test_members_named_like_the_attributes_of_members(project):
    # The enumeration keeps such members in its member map only, not as class attributes.
    source = "import enum\n\n\nclass E(enum.Enum):\n    name = 1\n    value = 2\n    other = 3\n"
    module = project.load("pkg.mod", source)
    E = module.E
    named, valued = E["name"], E["value"]
    before = tables(E)
    edited = source.replace("name = 1", "name = 5").replace("    value = 2\n", "")
    history = reload(project, "pkg.mod", edited)
    assert E["name"] is named and named.value == 5 and E(5) is named
    assert list(E.__members__) == ["name", "other"] and valued.name == "value"
    roll_back(history)
    assert tables(E) == before and E["value"] is valued and E.other.name == "other"
