"""The property accessor kinds on real classes reloaded through the engine: an edited getter,
setter or deleter is patched in place, so the class keeps the very property and existing
instances use the new body; a removed accessor leaves a new property of the remaining ones (the
getter's removal leaves none); an added accessor extends the live property; each rolls back."""

import dataclasses

import pytest

from tamberlox.keldro import public
from tamberlox.keldro.objects import class_kinds
from tamberlox.keldro.objects.class_kinds import (
    ClassObject,
    MethodObject,
    PropertyDelObject,
    PropertyGetObject,
    PropertySetObject,
)
from tamberlox.keldro.objects.kind_registry import KindRegistry
from tamberlox.keldro.objects.module_object import ModuleObject

ACCESSOR_KINDS = (PropertyGetObject, PropertySetObject, PropertyDelObject)


SOURCE = """\
class Box:
    def __init__(self):
        self._v = 1

    @property
    def v(self):
        return self._v

    @v.setter
    def v(self, value):
        self._v = value

    @v.deleter
    def v(self):
        self._v = "deleted"

    @property
    def w(self):
        return "w"


class Crate(Box):
    pass


tail = 1
"""

GETTER = "    @property\n    def v(self):\n        return self._v\n\n"
SETTER = "    @v.setter\n    def v(self, value):\n        self._v = value\n\n"
DELETER = '    @v.deleter\n    def v(self):\n        self._v = "deleted"\n\n'


def edit(old, new, source=SOURCE):
    assert source.count(old) == 1, old
    return source.replace(old, new)


class Program:
    def __init__(self, project):
        self.project = project
        self.module = project.load("pkg.boxes", SOURCE)
        self.box = self.module.Box()
        self.crate = self.module.Crate()
        self.history = []

    @property
    def prop(self):
        return vars(self.module.Box)["v"]

    def plan(self, text):
        self.project.save("pkg.boxes", text)
        return self.project.update("pkg.boxes", self.history)

    def reload(self, text):
        update = self.plan(text)
        update.run()
        return update

    def run_failing(self, update):
        """Runs the update with its last action (the change of `tail`) failing after it ran."""
        last = update.actions[-1]
        assert last.obj.member.name == "tail"
        execute = last.execute

        def fail():
            execute()
            raise RuntimeError("late failure")

        last.execute = fail
        with pytest.raises(RuntimeError, match="late failure"):
            update.run()
        assert self.history == []

    def reload_failing(self, text):
        update = self.plan(edit("tail = 1", "tail = 2", text))
        self.run_failing(update)
        return update

    def view(self, relative_name, accessor):
        model = self.project.model("pkg.boxes")
        info = self.project.core.module_registry.get_by_path(model.file, "pkg.boxes")
        module = ModuleObject(py_obj=self.module, member=model, code=info.code)
        box = module.child_for(next(m for m in model.walk() if m.relative_name == "Box"))
        member = next(
            m
            for m in model.walk()
            if m.relative_name == relative_name and getattr(m, "accessor", None) == accessor
        )
        return box.child_for(member)


@pytest.fixture
def program(project):
    return Program(project)


def accessors(prop):
    return (prop.fget, prop.fset, prop.fdel)


# Shapes and classification


def test_kind_shapes():
    base = PropertyGetObject.__bases__[0]
    assert base.__name__ == "PropertyMethodObject" and base.__bases__ == (MethodObject,)
    assert base.type_name == "PropertyMethod" and base.accessor is NotImplemented
    assert [(k.type_name, k.accessor) for k in ACCESSOR_KINDS] == [
        ("PropertyGet", "get"),
        ("PropertySet", "set"),
        ("PropertyDel", "del"),
    ]
    for kind in ACCESSOR_KINDS:
        assert kind.__bases__ == (base,)
        assert kind.priority() == 30 and kind.parent_types() == [ClassObject]
        assert kind.Delete.__bases__ == (base.Delete,)
        assert kind.Delete.__qualname__ == kind.__name__ + ".Delete"
    assert base.Delete.__bases__ == (MethodObject.Delete,)
    assert [f.name for f in dataclasses.fields(base.Delete)][-1] == "saved_property"
    assert "execute" in vars(PropertyGetObject.Delete)
    assert "reduced_property" in vars(PropertySetObject.Delete)
    assert "reduced_property" in vars(PropertyDelObject.Delete)


def test_the_abstract_accessor_kind_is_neither_exported_nor_registered():
    base = PropertyGetObject.__bases__[0]
    assert "PropertyMethodObject" not in class_kinds.__all__
    registry = KindRegistry()
    assert base not in registry.kinds
    assert set(ACCESSOR_KINDS) <= set(registry.children_by_parent[ClassObject])


@pytest.mark.parametrize("accessor", ["get", "set", "del"])
def test_an_accessor_member_is_taken_by_its_own_kind_alone(program, accessor):
    model = program.project.model("pkg.boxes")
    member = next(m for m in model.walk() if getattr(m, "accessor", None) == accessor)
    method = next(m for m in model.walk() if m.relative_name == "Box.__init__")
    for kind in ACCESSOR_KINDS:
        # Whatever the live value is.
        for value in (None, program.prop, program.box):
            assert kind.matches(member, value, None) is (kind.accessor == accessor)
        assert not kind.matches(method, program.box.__init__, None)
    assert not MethodObject.matches(member, program.prop.fget, None)


@pytest.mark.parametrize(
    "accessor, kind, attribute, public_kind",
    [
        ("get", PropertyGetObject, "fget", public.PropertyGet),
        ("set", PropertySetObject, "fset", public.PropertySet),
        ("del", PropertyDelObject, "fdel", public.PropertyDel),
    ],
)
def test_an_accessor_view_wraps_the_function_of_the_property(
    program, accessor, kind, attribute, public_kind
):
    view = program.view("Box.v", accessor)
    assert type(view) is kind
    assert view.py_obj is getattr(program.prop, attribute)
    assert view.functions == [view.py_obj]
    assert view.current_property() is program.prop
    assert type(view.to_public()) is public_kind


# Edited accessors

EDITS = {
    "getter": (
        "        return self._v\n",
        "        return self._v * 10\n",
        lambda p: (p.box.v, p.crate.v),
        (10, 10),
    ),
    "setter": (
        "        self._v = value\n",
        "        self._v = value + 100\n",
        lambda p: (setattr(p.box, "v", 1), p.box.v, setattr(p.crate, "v", 2), p.crate.v),
        (None, 101, None, 102),
    ),
    "deleter": (
        '        self._v = "deleted"\n',
        '        self._v = "gone"\n',
        lambda p: (delattr(p.box, "v"), p.box.v),
        (None, "gone"),
    ),
}


@pytest.mark.parametrize("old, new, observe, expected", EDITS.values(), ids=EDITS.keys())
def test_an_edited_accessor_keeps_the_property_and_its_functions(
    program, old, new, observe, expected
):
    prop = program.prop
    functions = accessors(prop)
    update = program.reload(edit(old, new))
    assert [type(a) for a in update.actions] == [MethodObject.Update]
    assert program.prop is prop and accessors(prop) == functions
    assert observe(program) == expected


@pytest.mark.parametrize("old, new, observe, expected", EDITS.values(), ids=EDITS.keys())
def test_a_failing_reload_takes_the_accessor_edit_back(program, old, new, observe, expected):
    prop = program.prop
    codes = [f.__code__ for f in accessors(prop)]
    program.reload_failing(edit(old, new))
    assert program.prop is prop and [f.__code__ for f in accessors(prop)] == codes
    program.box.v = 1
    assert program.box.v == 1


# Removed accessors

REMOVALS = {
    "setter": (SETTER, (True, False, True)),
    "deleter": (DELETER, (True, True, False)),
}


@pytest.mark.parametrize("text, kept", REMOVALS.values(), ids=REMOVALS.keys())
def test_a_removed_accessor_leaves_a_property_of_the_others(program, text, kept):
    prop = program.prop
    update = program.reload(edit(text, ""))
    assert [type(a).__qualname__ for a in update.actions][:1] in (
        ["PropertySetObject.Delete"],
        ["PropertyDelObject.Delete"],
    )
    now = program.prop
    assert isinstance(now, property) and now is not prop
    for old_function, new_function, stays in zip(accessors(prop), accessors(now), kept):
        assert new_function is (old_function if stays else None)
    assert program.box.v == 1 and program.crate.v == 1


def test_without_its_setter_the_property_is_read_only(program):
    program.reload(edit(SETTER, ""))
    with pytest.raises(AttributeError):
        program.box.v = 2
    del program.box.v
    assert program.box.v == "deleted"


def blank(text):
    """As many empty lines as `text` has: what follows keeps its lines."""
    return "\n" * text.count("\n")


def test_removing_the_getter_removes_the_property(program):
    # The setter and the deleter stay where they were, so they have no change of their own.
    update = program.reload(edit(GETTER, blank(GETTER)))
    assert len(update.actions) == 1
    assert type(update.actions[0]) is PropertyGetObject.Delete
    assert "v" not in vars(program.module.Box)
    assert program.box.__dict__ == {"_v": 1}
    with pytest.raises(AttributeError):
        program.crate.v


@pytest.mark.parametrize("text", [GETTER, SETTER, DELETER], ids=["getter", "setter", "deleter"])
def test_a_failing_reload_binds_back_the_very_property(program, text):
    prop = program.prop
    update = program.reload_failing(edit(text, blank(text)))
    assert type(update.actions[0]).__qualname__.endswith(".Delete")
    assert program.prop is prop
    program.box.v = 5
    assert program.crate.v == 1 and program.box.v == 5


def test_the_property_put_back_is_the_one_there_when_the_reload_ran(program):
    update = program.plan(edit("tail = 1", "tail = 2", edit(SETTER, "")))
    # A before-reload function, or an earlier action, rebinds the property after the planning.
    replaced = property(program.prop.fget, program.prop.fset)
    program.module.Box.v = replaced
    program.run_failing(update)
    assert program.prop is replaced


def test_a_removal_that_never_ran_puts_nothing_back(program):
    update = program.plan(edit(SETTER, ""))
    removal = update.actions[0]
    program.module.Box.v = "other"
    removal.rollback()
    assert program.module.Box.v == "other"


# Added accessors


def test_an_added_setter_extends_the_live_property(program):
    old = vars(program.module.Box)["w"]
    added = '\n    @w.setter\n    def w(self, value):\n        self._v = ("w", value)\n'
    update = program.reload(edit('        return "w"\n', '        return "w"\n' + added))
    assert {type(a) for a in update.actions} == {ClassObject.Add}
    now = vars(program.module.Box)["w"]
    assert now is not old and now.fget is old.fget
    program.crate.w = 3
    assert program.crate._v == ("w", 3)


def test_a_failing_reload_takes_the_added_setter_back(program):
    old = vars(program.module.Box)["w"]
    added = '\n    @w.setter\n    def w(self, value):\n        self._v = ("w", value)\n'
    program.reload_failing(edit('        return "w"\n', '        return "w"\n' + added))
    assert vars(program.module.Box)["w"] is old
    with pytest.raises(AttributeError):
        program.box.w = 3
