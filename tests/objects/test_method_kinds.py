"""The method kinds on real classes of modules loaded and reloaded through the real source
processor, differ, kinds and registries: an edited method is patched in place, so existing
instances, bound methods held before the edit and subclasses run the new code; a method is
compiled in a class of its class's name, so private names are mangled and super() reaches the
live class; changed decorators replace the class attribute; methods are added and deleted; every
change rolls back with the reload it belongs to."""

import dataclasses
import logging

import pytest

from tamberlox.keldro import public
from tamberlox.keldro.foundation.logs import log_manager
from tamberlox.keldro.objects import class_kinds, value_kinds
from tamberlox.keldro.objects.base import OBJECT_DATACLASS_OPTIONS, ReloadableObject
from tamberlox.keldro.objects.class_kinds import ClassObject, LambdaMethodObject, MethodObject
from tamberlox.keldro.objects.kind_registry import KindRegistry
from tamberlox.keldro.objects.module_object import ModuleObject


SOURCE = """\
import functools


def traced(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return ("traced", function(*args, **kwargs))

    return wrapper


class Base:
    def greet(self):
        return "base"


class Shape(Base):
    def __init__(self, size):
        self.__size = size

    def area(self, scale=1, *, offset=0):
        return self.__size * scale + offset

    def greet(self):
        return "shape+" + super().greet()

    @staticmethod
    def unit():
        return 1

    @classmethod
    def named(cls):
        return cls.__name__

    def plain(self):
        return "plain"

    key = lambda self: "k1"


class Square(Shape):
    pass


tail = 1
"""


def edit(old, new, source=SOURCE):
    assert source.count(old) == 1, old
    return source.replace(old, new)


class Program:
    """SOURCE loaded as pkg.shapes, with instances made before any edit."""

    def __init__(self, project, source=SOURCE):
        self.project = project
        self.module = project.load("pkg.shapes", source)
        if hasattr(self.module, "Shape"):
            self.shape = self.module.Shape(3)
            self.square = self.module.Square(2)
        self.history = []

    def plan(self, text):
        self.project.save("pkg.shapes", text)
        return self.project.update("pkg.shapes", self.history)

    def reload(self, text):
        update = self.plan(text)
        update.run()
        return update

    def reload_failing(self, text):
        """Reloads `text`, whose last change (of `tail`) fails after it ran."""
        update = self.plan(edit("tail = 1", "tail = 2", text))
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
        return update

    def view(self, relative_name):
        """The live object of a member, found from the module object down as a reload does."""
        model = self.project.model("pkg.shapes")
        info = self.project.core.module_registry.get_by_path(model.file, "pkg.shapes")
        view = ModuleObject(py_obj=self.module, member=model, code=info.code)
        member = next(m for m in model.walk() if m.relative_name == relative_name)
        trail = []
        while member is not model:
            trail.append(member)
            member = member.parent
        for step in reversed(trail):
            view = view.child_for(step)
        return view


@pytest.fixture
def program(project):
    return Program(project)


def class_state(cls):
    """Each attribute of the class with the code and defaults of the function behind it."""

    def function_of(value):
        return getattr(value, "__func__", value)

    return {
        name: (
            value,
            getattr(function_of(value), "__code__", None),
            getattr(function_of(value), "__defaults__", None),
            getattr(function_of(value), "__kwdefaults__", None),
        )
        for name, value in vars(cls).items()
    }


def is_move(action):
    # a method or a lambda method below an edited line follows its new lines quietly
    return action.name == "Move"


def moved_names(update):
    return {a.obj.member.name for a in update.actions if is_move(a)}


def assert_same_state(before, after, moved=()):
    """The same attributes, functions and defaults; the same code but where a move, which a
    rollback keeps, recompiled it."""
    assert before.keys() == after.keys()
    for name, (value, code, defaults, kwdefaults) in before.items():
        now = after[name]
        assert now[0] is value and now[2] is defaults and now[3] is kwdefaults, name
        assert name in moved or now[1] is code, name


# Shapes and classification


def test_kind_shapes():
    nesting = value_kinds.NestingFunctionObject
    assert MethodObject.__bases__ == (nesting,)
    assert MethodObject.Update.__bases__ == (nesting.Update,)
    assert MethodObject.Move.__bases__ == (MethodObject.Update,)
    assert MethodObject.Move.name == "Move"
    assert LambdaMethodObject.__bases__ == (value_kinds.LambdaObject,)
    assert (MethodObject.__module__, MethodObject.Update.__qualname__) == (
        "tamberlox.keldro.objects.class_kinds",
        "MethodObject.Update",
    )
    assert [f.name for f in dataclasses.fields(MethodObject)][:5] == [
        "module",
        "py_obj",
        "member",
        "parent",
        "key",
    ]
    assert MethodObject.__annotations__["parent"] == "ClassObject"
    assert MethodObject.__annotations__["member"] == "MethodMember"
    assert (MethodObject.type_name, LambdaMethodObject.type_name) == ("Method", "LambdaMethod")
    assert (MethodObject.priority(), LambdaMethodObject.priority()) == (20, 30)
    assert MethodObject.parent_types() == [ClassObject]
    assert LambdaMethodObject.parent_types() == [ClassObject]


def test_the_module_exports_both_kinds_and_classes_try_lambdas_first():
    assert class_kinds.__all__[:5] == [
        "PropertyGetObject",
        "PropertySetObject",
        "PropertyDelObject",
        "ClassObject",
        "MethodObject",
    ]
    assert class_kinds.__all__[-1] == "LambdaMethodObject"
    in_classes = KindRegistry().children_by_parent[ClassObject]
    assert in_classes.index(LambdaMethodObject) < in_classes.index(MethodObject)
    assert in_classes.index(MethodObject) < in_classes.index(value_kinds.VariableObject)
    in_modules = KindRegistry().children_by_parent[ModuleObject]
    assert MethodObject not in in_modules and LambdaMethodObject not in in_modules


@pytest.mark.parametrize(
    "name, kind, value",
    [
        ("Shape.area", MethodObject, lambda m: m.Shape.__dict__["area"]),
        ("Shape.unit", MethodObject, lambda m: m.Shape.__dict__["unit"]),
        ("Shape.named", MethodObject, lambda m: m.Shape.__dict__["named"]),
        ("Shape.key", LambdaMethodObject, lambda m: m.Shape.__dict__["key"]),
    ],
)
def test_members_of_a_class_body_are_found_as_methods(program, name, kind, value):
    view = program.view(name)
    assert type(view) is kind
    assert view.py_obj is value(program.module)
    assert view.parent.py_obj is program.module.Shape
    if kind is MethodObject:
        assert view.owner_class is view.parent
    function = getattr(view.py_obj, "__func__", view.py_obj)
    assert view.functions == [function]


def test_public_views(program):
    method = program.view("Shape.area").to_public()
    assert type(method) is public.Method and method.py_obj is program.module.Shape.area
    assert type(program.view("Shape.key").to_public()) is public.LambdaMethod


# Edits of a method, seen through what the program already holds

EDITS = {
    "body": (
        "        return self.__size * scale + offset\n",
        "        return self.__size * scale * 10 + offset\n",
        lambda p: (p.shape.area(), p.square.area()),
        (30, 20),
    ),
    "defaults": (
        "def area(self, scale=1, *, offset=0):",
        "def area(self, scale=2, *, offset=5):",
        lambda p: (p.shape.area(), p.square.area()),
        (11, 9),
    ),
    "super call": (
        '        return "shape+" + super().greet()\n',
        '        return "shape2+" + super().greet()\n',
        lambda p: (p.shape.greet(), p.square.greet()),
        ("shape2+base", "shape2+base"),
    ),
    "super added": (
        '        return "plain"\n',
        '        return "plain+" + super().greet()\n',
        lambda p: (p.shape.plain(), p.square.plain()),
        ("plain+base", "plain+base"),
    ),
    "staticmethod": (
        "        return 1\n",
        "        return 100\n",
        lambda p: (p.shape.unit(), p.module.Square.unit()),
        (100, 100),
    ),
    "classmethod": (
        "        return cls.__name__\n",
        "        return cls.__name__.upper()\n",
        lambda p: (p.module.Shape.named(), p.square.named()),
        ("SHAPE", "SQUARE"),
    ),
    "lambda": (
        'key = lambda self: "k1"',
        'key = lambda self: "k2"',
        lambda p: (p.shape.key(), p.square.key()),
        ("k2", "k2"),
    ),
}


@pytest.mark.parametrize("old, new, observe, expected", EDITS.values(), ids=EDITS.keys())
def test_an_edit_reaches_instances_and_subclasses_and_keeps_every_object(
    program, old, new, observe, expected
):
    shape_class = program.module.Shape
    before = {name: value for name, value in vars(shape_class).items()}
    bound = {name: getattr(program.shape, name) for name in ("area", "greet", "plain", "key")}
    update = program.reload(edit(old, new))
    assert update.actions and all(
        type(action) in (MethodObject.Update, LambdaMethodObject.Update)
        for action in update.actions
    )
    assert observe(program) == expected
    # The class holds the very objects it held, and so does every reference to them.
    assert vars(shape_class).keys() == before.keys()
    assert all(vars(shape_class)[name] is value for name, value in before.items())
    assert program.module.Square.__dict__.keys() == {"__module__", "__doc__"}
    for name, method in bound.items():
        assert method.__func__ is getattr(shape_class, name)
    assert program.project.core.reported[1:] == update.actions


@pytest.mark.parametrize("old, new, observe, expected", EDITS.values(), ids=EDITS.keys())
def test_a_failing_reload_takes_the_edit_back(program, old, new, observe, expected):
    was = observe(program)
    before = class_state(program.module.Shape)
    program.reload_failing(edit(old, new))
    assert_same_state(before, class_state(program.module.Shape))
    assert observe(program) == was


def test_a_bound_method_held_before_the_edit_runs_the_new_body(program):
    area = program.shape.area
    program.reload(edit("scale + offset\n", "scale + offset + 1000\n"))
    assert area() == 1003 and area(2, offset=1) == 1007


def test_a_private_name_is_mangled_with_the_class_name(program):
    program.reload(edit("self.__size * scale + offset\n", "self.__size\n"))
    assert program.shape.area() == 3 and program.shape._Shape__size == 3


def test_an_edit_of_an_overloaded_method_installs_the_implementation(project):
    source = (
        "from typing import overload\n\n\nclass Pick:\n"
        "    @overload\n    def get(self, a: int) -> int: ...\n\n"
        "    @overload\n    def get(self, a: str) -> str: ...\n\n"
        "    def get(self, a):\n        return a\n\n\ntail = 1\n"
    )
    program = Program(project, source)
    pick = program.module.Pick()
    get = program.module.Pick.get
    program.reload(source.replace("        return a\n", "        return (a, a)\n"))
    assert program.module.Pick.get is get and pick.get(1) == (1, 1)
    assert get.__code__.co_firstlineno == 11


def test_what_the_rollback_restores_is_read_when_the_reload_runs(program):
    shape_class = program.module.Shape
    update = program.plan(edit("def area(self, scale=1,", "def area(self, scale=7,"))
    # What a before-reload function, or an earlier action, changes after the planning stays.
    shape_class.area.__defaults__ = (4,)
    last = update.actions[-1]

    def fail():
        raise RuntimeError("failed")

    last.execute = fail
    with pytest.raises(RuntimeError):
        update.run()
    assert shape_class.area.__defaults__ == (4,)


def test_an_edit_of_a_method_with_no_live_function_does_nothing(program):
    shape_class = program.module.Shape
    program.shape = program.square = None
    shape_class.plain = "replaced"
    update = program.reload(edit('        return "plain"\n', '        return "other"\n'))
    assert [type(a) for a in update.actions] == [MethodObject.Update]
    assert update.actions[0].obj.functions == []
    assert shape_class.plain == "replaced"


# Changed decorators

DECORATED = {
    "plain": ("    def plain(self):\n", lambda p: p.shape.plain(), ("traced", "plain")),
    "super call": (
        '    def greet(self):\n        return "shape+"',
        lambda p: p.square.greet(),
        ("traced", "shape+base"),
    ),
    "private name": (
        "    def area(self, scale=1, *, offset=0):\n",
        lambda p: p.shape.area(),
        ("traced", 3),
    ),
}


@pytest.mark.parametrize("line, observe, expected", DECORATED.values(), ids=DECORATED.keys())
def test_a_changed_decorator_list_replaces_the_method_in_its_class(
    program, line, observe, expected
):
    name = line.split("def ")[1].split("(")[0]
    old = vars(program.module.Shape)[name]
    update = program.reload(edit(line, "    @traced\n" + line))
    # The methods below the new decorator line only moved.
    kinds = [type(a) for a in update.actions]
    assert kinds.count(MethodObject.DeepUpdate) == 1
    assert all(kind is MethodObject.DeepUpdate or kind.name == "Move" for kind in kinds)
    assert vars(program.module.Shape)[name] is not old
    assert observe(program) == expected


@pytest.mark.parametrize("line, observe, expected", DECORATED.values(), ids=DECORATED.keys())
def test_a_failing_reload_takes_the_replacement_back(program, line, observe, expected):
    was = observe(program)
    before = class_state(program.module.Shape)
    update = program.reload_failing(edit(line, "    @traced\n" + line))
    assert_same_state(before, class_state(program.module.Shape), moved_names(update))
    assert observe(program) == was


def test_a_method_can_become_a_staticmethod(program):
    program.reload(edit("    def plain(self):\n", "    @staticmethod\n    def plain():\n"))
    assert isinstance(vars(program.module.Shape)["plain"], staticmethod)
    assert program.shape.plain() == "plain" and program.module.Square.plain() == "plain"


# Added and deleted methods

ADDED = (
    "    def perimeter(self):\n        return 4 * self.__size\n\n"
    "    def hello(self):\n        return \"hello \" + super().greet()\n\n"
    "    @staticmethod\n    def zero():\n        return 0\n"
)
ADDED_AT = '    key = lambda self: "k1"\n'


def test_added_methods_work_on_existing_instances_and_subclasses(program):
    update = program.reload(edit(ADDED_AT, ADDED_AT + "\n" + ADDED))
    assert {type(a) for a in update.actions} == {ClassObject.Add}
    assert (program.shape.perimeter(), program.square.perimeter()) == (12, 8)
    assert program.square.hello() == "hello base"
    assert isinstance(vars(program.module.Shape)["zero"], staticmethod)
    assert program.square.zero() == 0
    # The new functions are known to the code registry by their lines.
    registry = program.project.core.code_registry
    hello = vars(program.module.Shape)["hello"]
    assert any(hello in functions for functions in registry.functions_by_location.values())


def test_a_failing_reload_takes_the_added_methods_out(program):
    before = class_state(program.module.Shape)
    program.reload_failing(edit(ADDED_AT, ADDED_AT + "\n" + ADDED))
    assert_same_state(before, class_state(program.module.Shape))
    assert not hasattr(program.shape, "perimeter")


DELETED = '    def plain(self):\n        return "plain"\n\n'


def test_a_deleted_method_leaves_the_class_and_its_instances(program):
    update = program.reload(edit(DELETED, ""))
    assert [type(a) for a in update.actions if not is_move(a)] == [ReloadableObject.Delete]
    assert "plain" not in vars(program.module.Shape)
    with pytest.raises(AttributeError):
        program.square.plain()


def test_a_failing_reload_brings_the_deleted_method_back(program):
    before = class_state(program.module.Shape)
    update = program.reload_failing(edit(DELETED, ""))
    assert_same_state(before, class_state(program.module.Shape), moved_names(update))
    assert program.square.plain() == "plain"


# Moves


def test_a_moved_method_follows_its_lines_quietly_and_a_failed_reload_takes_them_back(
    program, records
):
    area = program.module.Shape.area
    line = area.__code__.co_firstlineno
    level = log_manager.level
    log_manager.set_level(logging.DEBUG)
    try:
        update = program.reload_failing(
            edit("    def __init__(self, size):\n", "\n\n    def __init__(self, size):\n")
        )
    finally:
        log_manager.set_level(level)
    moves = [a for a in update.actions if type(a) is MethodObject.Move]
    assert "area" in [a.obj.member.name for a in moves]
    assert program.module.Shape.area is area
    # the registered model is the loaded one again, and the code is on its lines
    assert area.__code__.co_firstlineno == line and program.shape.area() == 3
    assert program.square.greet() == "shape+base"
    assert not any(type(a) is MethodObject.Move for a in program.project.core.reported)
    executing = [r for r in records if r.getMessage().startswith("Executing action Move")]
    assert executing and all(r.levelno == logging.DEBUG for r in executing)
    methods = [r for r in executing if "Move Method" in r.getMessage()]
    assert methods and all(r.name.endswith("objects.class_kinds") for r in methods)


def test_methods_of_a_nested_class_are_compiled_in_that_class(project):
    source = (
        "class Outer:\n    class Inner(dict):\n"
        "        def __init__(self):\n            self.__depth = 1\n\n"
        "        def depth(self):\n            return (self.__depth, super().get('k', 'a'))\n"
        "\n\ntail = 1\n"
    )
    program = Program(project, source)
    inner = program.module.Outer.Inner()
    added = "\n        def size(self):\n            return (self.__depth, super().get('s', 0))\n"
    edited = source.replace("'k', 'a'))\n", "'k', 'b'))\n" + added)
    program.reload(edited)
    assert inner.depth() == (1, "b") and inner.size() == (1, 0)


def test_the_class_add_compiles_new_methods_with_the_method_kind_of_the_module(
    program, monkeypatch
):
    compiled = []

    @dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
    class Recording(MethodObject):
        @classmethod
        def compile_in_class(cls, owner, member):
            compiled.append(member.name)
            return super().compile_in_class(owner, member)

    monkeypatch.setattr(class_kinds, "MethodObject", Recording)
    program.reload(edit(ADDED_AT, ADDED_AT + "\n" + ADDED))
    assert compiled == ["perimeter", "hello", "zero"]
    assert program.square.hello() == "hello base"
