"""The library's data-class decoration makes, for every shape of class, what
dataclasses.dataclass makes of the same class: the same fields, defaults, class dictionary,
__match_args__, __hash__, abstract methods, and the same errors."""

import abc
import dataclasses
import sys
import textwrap
import types
import typing
from dataclasses import KW_ONLY, InitVar, field
from typing import ClassVar

import pytest

from tamberlox import keldro

MODULE = "tests_native_dataclass_shapes_module"


@pytest.fixture(scope="module")
def module():
    """A module the classes are defined in, so string annotations resolve through it."""
    made = types.ModuleType(MODULE)
    made.__dict__.update(ClassVar=ClassVar, InitVar=InitVar, KW_ONLY=KW_ONLY,
                         typing=typing, dataclasses=dataclasses)
    sys.modules[MODULE] = made
    yield made
    del sys.modules[MODULE]


class PlainBase:
    inherited = 5

    def method(self):
        return "base"


@dataclasses.dataclass
class DataBase:
    a: int
    b: str = "b"
    c: list = field(default_factory=list, repr=False)


class AbstractBase(abc.ABC):
    @abc.abstractmethod
    def run(self): ...


# (id, source of the class body after "class C(<bases>):", bases, options)
SHAPES = [
    ("plain", "x: int\ny: str", "", {}),
    ("defaults", "x: int = 1\ny: str = 'y'\nz: tuple = ()", "", {}),
    ("field defaults", textwrap.dedent("""
        a: int = field(default=3, repr=False)
        b: list = field(default_factory=list)
        c: int = field(default=4, compare=False, hash=True, metadata={'m': 1})
        d: int = field(init=False, default=0)
     """), "", {}),
    ("field without default", "a: int = field(repr=False)\nb: int = field(compare=False)", "",
     {}),
    ("class and init vars", textwrap.dedent("""
        a: int
        b: ClassVar[int] = 3
        c: ClassVar = 4
        d: InitVar[int] = 5
        e: InitVar = 6
        f: typing.ClassVar[str] = 'f'
        def __post_init__(self, d, e):
            self.seen = (d, e)
     """), "", {}),
    ("string annotations", textwrap.dedent("""
        a: 'int'
        b: 'ClassVar[int]' = 3
        c: 'typing.ClassVar[int]' = 4
        d: 'InitVar[int]' = 5
        e: 'dataclasses.InitVar[str]' = 'e'
        f: 'KW_ONLY'
        g: 'list' = field(default_factory=list)
        def __post_init__(self, d, e):
            self.seen = (d, e)
     """), "", {}),
    ("kw only marker", "a: int\n_: KW_ONLY\nb: int = 2\nc: int = field(kw_only=False, "
     "default=3)\nd: int", "", {}),
    ("kw only option", "a: int\nb: int = field(kw_only=False)\nc: int = 3", "",
     {"kw_only": True}),
    ("no match args", "a: int\nb: int = 1", "", {"match_args": False}),
    ("own match args", "a: int\n__match_args__ = ('own',)", "", {}),
    ("no methods", "a: int\nb: int = 1", "", {"init": False, "repr": False, "eq": False}),
    ("eq only", "a: int", "", {"init": False, "repr": False}),
    ("from a data class", "d: int = 4\na: float = 1.5", "DataBase", {}),
    ("from a plain class", "a: int\ninherited: int = 6", "PlainBase", {}),
    ("overriding a base field", "b: str = field(default='new', compare=False)", "DataBase",
     {}),
    ("abstract base", "a: int\ndef run(self):\n    return self.a", "AbstractBase", {}),
    ("still abstract", "a: int", "AbstractBase", {}),
    # Its Field object is taken out of the class: the base's abstract method shows again.
    ("a field over an abstract method", "run: int = field(repr=False)", "AbstractBase", {}),
    ("own hash", "a: int\ndef __hash__(self):\n    return 7", "", {}),
    ("own eq", "a: int\ndef __eq__(self, other):\n    return True", "", {}),
    ("own eq and hash", "a: int\ndef __eq__(self, other):\n    return True\n"
     "def __hash__(self):\n    return 8", "", {}),
    ("own init and repr", "a: int = 1\ndef __init__(self):\n    self.a = 9\n"
     "def __repr__(self):\n    return 'own'", "", {}),
    ("no doc", "__doc__ = None\na: int\nb: int = 2", "", {}),
    ("a field named self", "self: int\nother: int = 1", "", {}),
    ("slots", "__slots__ = ('a', 'b')\na: int\nb: int", "", {"init": True}),
    ("eq without init", "a: int = 1", "", {"init": False}),
]

# The same, each wrong in a way dataclasses refuses.
ERRORS = [
    ("mutable list", "a: list = []", ""),
    ("mutable dict", "a: dict = {}", ""),
    ("mutable set", "a: set = set()", ""),
    ("field without annotation", "a: int\nb = field(default=1)", ""),
    ("default before no default", "a: int = 1\nb: int", ""),
    ("two kw only markers", "_: KW_ONLY\na: int\n__: KW_ONLY", ""),
    ("class var with factory", "a: ClassVar[list] = field(default_factory=list)", ""),
    ("class var kw only", "a: ClassVar[int] = field(default=1, kw_only=True)", ""),
    ("init var with factory", "a: 'InitVar[list]' = field(default_factory=list)", ""),
    ("from a frozen class", "a: int", "Frozen"),
]


@dataclasses.dataclass(frozen=True)
class Frozen:
    z: int = 0


def _define(module, body, bases):
    """A fresh class C of the module, made by running its source there."""
    source = f"class C({bases}):\n" + textwrap.indent(body.strip() or "pass", "    ")
    space = module.__dict__
    space.update(DataBase=DataBase, PlainBase=PlainBase, AbstractBase=AbstractBase,
                 Frozen=Frozen, field=field)
    exec(compile(source, MODULE, "exec"), space)
    cls = space.pop("C")
    cls.__qualname__ = "C"
    return cls


def _both(module, body, bases, options):
    """The class decorated by dataclasses.dataclass, and the same class by the library."""
    theirs = dataclasses.dataclass(**options)(_define(module, body, bases))
    ours = keldro._native_dataclass(_define(module, body, bases), **options)
    return theirs, ours


FIELD_ATTRIBUTES = ("name", "type", "default", "default_factory", "init", "repr", "hash",
                    "compare", "metadata", "kw_only", "_field_type")


def _same_field(mine, theirs):
    for attribute in FIELD_ATTRIBUTES:
        got, expected = getattr(mine, attribute), getattr(theirs, attribute)
        if attribute == "default_factory" or isinstance(expected, (int, str, tuple, type(None))):
            assert got == expected, attribute
        else:
            # InitVar[...] and the like have no equality of their own: the same text will do.
            assert got is expected or got == expected or repr(got) == repr(expected), attribute
    # A field given no metadata shares dataclasses' one empty mapping, as its own fields do.
    assert (mine.metadata is dataclasses._EMPTY_METADATA) == (
        theirs.metadata is dataclasses._EMPTY_METADATA)


def _values(cls):
    """Arguments for an instance: each positional parameter of __init__ gets a distinct value."""
    import inspect
    arguments = {}
    for number, (name, parameter) in enumerate(inspect.signature(cls).parameters.items()):
        if parameter.default is inspect.Parameter.empty:
            arguments[name] = number * 10
    return arguments


@pytest.mark.parametrize("body, bases, options", [row[1:] for row in SHAPES],
                         ids=[row[0] for row in SHAPES])
def test_the_library_decorates_a_class_as_dataclasses_does(module, body, bases, options):
    theirs, ours = _both(module, body, bases, options)
    assert list(vars(ours)) == list(vars(theirs))
    assert type(ours.__dict__["__dataclass_fields__"]) is dict
    assert list(ours.__dataclass_fields__) == list(theirs.__dataclass_fields__)
    for name, mine in ours.__dataclass_fields__.items():
        _same_field(mine, theirs.__dataclass_fields__[name])
    assert [f.name for f in dataclasses.fields(ours)] == [
        f.name for f in dataclasses.fields(theirs)]
    params = ("init", "repr", "eq", "order", "unsafe_hash", "frozen")
    assert [getattr(ours.__dataclass_params__, p) for p in params] == [
        getattr(theirs.__dataclass_params__, p) for p in params]
    assert getattr(ours, "__match_args__", None) == getattr(theirs, "__match_args__", None)
    # Defaults as class attributes, and the attributes a Field without default leaves out.
    for name in list(ours.__dataclass_fields__) + ["inherited"]:
        assert hasattr(ours, name) == hasattr(theirs, name), name
        if hasattr(theirs, name):
            # A slot's member descriptor is the class's own: its repr names it.
            assert repr(getattr(ours, name)) == repr(getattr(theirs, name)), name
    assert ours.__doc__ == theirs.__doc__
    assert getattr(ours, "__abstractmethods__", None) == getattr(theirs, "__abstractmethods__",
                                                                 None)
    assert (ours.__hash__ is None) == (theirs.__hash__ is None)
    if "__hash__" in vars(theirs) and theirs.__hash__ is not None:
        assert ours.__hash__.__code__ is not None
    if getattr(theirs, "__abstractmethods__", None):
        return
    if not ours.__dataclass_params__.init and "__init__" not in vars(theirs):
        return
    arguments = _values(theirs)
    assert _values(ours) == arguments
    mine, made = ours(**arguments), theirs(**arguments)
    assert vars(mine) == vars(made) if hasattr(made, "__dict__") else True
    assert repr(mine) == repr(made)
    assert (mine == ours(**arguments)) == (made == theirs(**arguments))
    if ours.__hash__ is not None:
        assert hash(mine) == hash(made) or "__hash__" not in vars(theirs)
    if ours.__dataclass_params__.init and "__init__" not in vars(ours) or not any(
            f.init is False for f in dataclasses.fields(ours)):
        assert dataclasses.asdict(mine) == dataclasses.asdict(made)
    changeable = [f.name for f in dataclasses.fields(ours) if f.init]
    if changeable and "__init__" not in body:
        change = {changeable[0]: 99}
        assert repr(dataclasses.replace(mine, **change)) == repr(
            dataclasses.replace(made, **change))


@pytest.mark.parametrize("body, bases", [row[1:] for row in ERRORS],
                         ids=[row[0] for row in ERRORS])
def test_a_class_dataclasses_refuses_is_refused_the_same_way(module, body, bases):
    with pytest.raises(Exception) as expected:
        dataclasses.dataclass(_define(module, body, bases))
    with pytest.raises(type(expected.value)) as got:
        keldro._native_dataclass(_define(module, body, bases))
    assert str(got.value) == str(expected.value)


def test_options_it_does_not_cover_are_dataclasses_whole(module):
    for options in ({"order": True}, {"frozen": True}, {"unsafe_hash": True}, {"slots": True}):
        theirs, ours = _both(module, "a: int\nb: int = 2", "", options)
        assert list(vars(ours)) == list(vars(theirs))
        assert repr(ours(1)) == repr(theirs(1))
