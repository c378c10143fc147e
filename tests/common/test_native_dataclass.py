"""The library's data classes, whose __repr__ and __eq__ are made natively, behave as the same
class made by dataclasses.dataclass does.

Each library data class is checked against a twin built by dataclasses.make_dataclass from its
own fields and options: repr, equality, inequality, hashing, and that construction is still
dataclasses' own __init__.
"""

import dataclasses
import functools
import importlib
import inspect
import sys
import textwrap
import types

import pytest

from support.child import run_python

LIBRARY = [
    "tamberlox.keldro.core.core",
    "tamberlox.keldro.objects",
    "tamberlox.keldro.objects.module_object",
    "tamberlox.keldro.objects.module_reload",
    "tamberlox.keldro.source_analysis.module_model",
    "tamberlox.keldro.source_analysis.module_diff",
    "tamberlox.keldro.telemetry.telemetry",
    "tamberlox.keldro.ide.ide_link",
    "tamberlox.keldro.public",
    "tamberlox.fast.modules.source_processor",
]


def _is_native(method):
    return type(method).__name__ == "dataclass_method"


def _native_classes():
    for name in LIBRARY:
        importlib.import_module(name)
    found = {}
    for name, module in sorted(sys.modules.items()):
        if not name.startswith("tamberlox"):
            continue
        for value in list(vars(module).values()):
            if isinstance(value, type) and dataclasses.is_dataclass(value):
                found[f"{value.__module__}.{value.__qualname__}"] = value
    return [
        cls for _, cls in sorted(found.items())
        if _is_native(vars(cls).get("__repr__")) or _is_native(vars(cls).get("__eq__"))
    ]


NATIVE = _native_classes()


def _twin(cls):
    """The class as dataclasses.dataclass makes it from the same fields and options."""
    params = cls.__dataclass_params__
    fields = [(f.name, f.type, dataclasses.field(repr=f.repr, compare=f.compare))
              for f in dataclasses.fields(cls)]
    twin = dataclasses.make_dataclass(cls.__name__, fields, init=False, repr=params.repr,
                                      eq=params.eq)
    twin.__qualname__ = cls.__qualname__
    return twin


@functools.cache
def _concrete(cls):
    """An abstract class is never made itself: one concrete subclass stands for it."""
    if not inspect.isabstract(cls):
        return cls
    stand_in = type(cls.__name__, (cls,), dict.fromkeys(cls.__abstractmethods__, None))
    stand_in.__qualname__ = cls.__qualname__
    return stand_in


def _filled(cls, value_of):
    cls = _concrete(cls)
    instance = cls.__new__(cls)
    for f in dataclasses.fields(cls):
        object.__setattr__(instance, f.name, value_of(f))
    return instance


def test_the_library_builds_its_data_classes_natively():
    assert len(NATIVE) > 50


@pytest.mark.parametrize("cls", NATIVE, ids=lambda c: f"{c.__module__}.{c.__qualname__}")
def test_a_native_data_class_behaves_as_dataclasses_makes_it(cls):
    twin = _twin(cls)
    values = {f.name: [f.name, len(f.name)] for f in dataclasses.fields(cls)}
    native = _filled(cls, lambda f: values[f.name])
    made = _filled(twin, lambda f: values[f.name])
    if _is_native(vars(cls).get("__repr__")):
        assert repr(native) == repr(made)
    if _is_native(vars(cls).get("__eq__")):
        # Equal values, not the same objects: the fields are compared, not their identity.
        copy = _filled(cls, lambda f: list(values[f.name]))
        assert native == copy and not (native != copy)
        # Another class, even with the same fields: NotImplemented both ways, then identity.
        assert (native == made) is False and native != made
        for f in dataclasses.fields(cls):
            changed = _filled(cls, lambda g: list(values[g.name]))
            object.__setattr__(changed, f.name, ["another"])
            assert (native == changed) is (not f.compare), f.name
        own_hash = vars(cls).get("__hash__")
        if own_hash is None:
            assert cls.__hash__ is None
            with pytest.raises(TypeError, match="unhashable"):
                hash(native)
        assert str(inspect.signature(cls.__eq__)) == str(inspect.signature(twin.__eq__))
    # Construction stays dataclasses' generated function (or what the library puts in its
    # place), whose code and defaults can be replaced: read through the class, as a program
    # reads it, the stand-in the class holds until its first use is already that function.
    assert not _is_native(cls.__init__)


def test_a_repr_that_reaches_its_own_instance_shows_an_ellipsis():
    shows = [cls for cls in NATIVE
             if _is_native(vars(cls).get("__repr__")) and any(f.repr for f in dataclasses.fields(cls))]
    for cls in shows:
        first = next(f for f in dataclasses.fields(cls) if f.repr)
        instance = _filled(cls, lambda f: None)
        object.__setattr__(instance, first.name, [instance])
        assert f"{first.name}=[...]" in repr(instance)
        assert repr(instance).startswith(f"{cls.__qualname__}(")


def test_a_repr_that_fails_leaves_the_instance_printable_afterwards():
    cls = next(cls for cls in NATIVE
               if _is_native(vars(cls).get("__repr__")) and any(f.repr for f in dataclasses.fields(cls)))
    first = next(f for f in dataclasses.fields(cls) if f.repr)

    class FailsOnce:
        failed = False

        def __repr__(self):
            if not FailsOnce.failed:
                FailsOnce.failed = True
                raise RuntimeError("repr failed")
            return "fine"

    instance = _filled(cls, lambda f: None)
    object.__setattr__(instance, first.name, FailsOnce())
    with pytest.raises(RuntimeError, match="repr failed"):
        repr(instance)
    # The recursion guard was left: the instance is not taken for one being printed already.
    assert f"{first.name}=fine" in repr(instance)


def test_the_class_still_answers_as_a_dataclass():
    for cls in NATIVE:
        params = cls.__dataclass_params__
        assert isinstance(params, dataclasses._DataclassParams)
        assert not params.frozen and not params.order
        # As dataclasses.dataclass does, each class has the methods its options ask for, its
        # own, never only a base's (a base's method knows only the base's fields).
        for asked, name in ((params.init, "__init__"), (params.repr, "__repr__"),
                            (params.eq, "__eq__")):
            assert (name in vars(cls)) or not asked, (cls, name)


def _init_twin(cls):
    """The class as dataclasses.dataclass makes it, __init__ included, from the same fields."""
    fields = []
    # Init-only pseudo-fields too: they are arguments of __init__, though not fields.
    for f in cls.__dataclass_fields__.values():
        if f._field_type is dataclasses._FIELD_CLASSVAR:
            continue
        spec = dataclasses.field(init=f.init, kw_only=f.kw_only, default=f.default,
                                 default_factory=f.default_factory)
        fields.append((f.name, f.type, spec))
    return dataclasses.make_dataclass(cls.__name__, fields, repr=False, eq=False)


@pytest.mark.parametrize(
    "cls", [cls for cls in NATIVE if cls.__dataclass_params__.init and (
        _is_native(vars(cls).get("__init__")) or type(vars(cls).get("__init__")) is types.FunctionType)],
    ids=lambda c: f"{c.__module__}.{c.__qualname__}")
def test_a_read_of_init_gives_the_function_dataclasses_would_compile(cls):
    init = cls.__init__
    assert type(init) is types.FunctionType
    assert vars(cls)["__init__"] is init
    assert init.__qualname__ == f"{cls.__qualname__}.__init__"
    assert str(inspect.signature(init)) == str(inspect.signature(_init_twin(cls).__init__))


# Each way a program first reaches a class's __init__; afterwards the class holds the real
# function, and replacing its defaults or its code changes what the next instance gets.
FIRST_USES = {
    "an instance": "Registry(core=None)",
    "a read through the class": "Registry.__init__",
    "a read through an instance": "Registry.__new__(Registry).__init__",
    "inspect.signature of the class": "inspect.signature(Registry)",
    "super() in a subclass": """
        class Sub(Registry):
            def __init__(self):
                super().__init__(core=None)
        Sub()
    """,
    "a plain subclass's instance": "type('Sub', (Registry,), {})(core=None)",
}


@pytest.mark.parametrize("first_use", FIRST_USES.values(), ids=FIRST_USES.keys())
def test_the_first_use_of_init_puts_the_real_function_in_the_class(first_use):
    code = textwrap.dedent("""
        import dataclasses, inspect, textwrap, types
        from tamberlox.keldro.objects.module_object import ModuleRegistry as Registry

        assert type(vars(Registry)["__init__"]) is not types.FunctionType
        exec(textwrap.dedent(FIRST_USE))
        init = vars(Registry)["__init__"]
        assert type(init) is types.FunctionType, init
        assert Registry.__init__ is init
        assert list(inspect.signature(Registry).parameters) == ["core"]

        init.__defaults__ = ("replaced",)
        assert Registry().core == "replaced"

        def closing(cell):
            def marked(self, core):
                self.marked = (core, cell)
            return marked
        # The same shape as the generated one: one free variable.
        init.__code__ = closing(None).__code__
        assert Registry(core="mark").marked[0] == "mark"
        print("ok")
    """).replace("FIRST_USE", repr(textwrap.dedent(first_use)))
    assert run_python(code).stdout.strip() == "ok"

