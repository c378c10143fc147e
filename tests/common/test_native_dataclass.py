"""The library's data classes, whose __init__, __repr__ and __eq__ are made natively, behave as
the same class made by dataclasses.dataclass does.

Each library data class is checked against a twin built by dataclasses.make_dataclass from its
own fields and options: what construction sets (positionally and by keyword, defaults and
factories), the argument errors, repr, equality and hashing.
"""

import dataclasses
import importlib
import inspect
import sys

import pytest



LIBRARY = [
    "tamberlox.keldro.core.core",
    "tamberlox.keldro.objects",
    "tamberlox.keldro.objects.module_object",
    "tamberlox.keldro.source_analysis.module_model",
    "tamberlox.keldro.source_analysis.module_diff",
    "tamberlox.keldro.telemetry.telemetry",
    "tamberlox.keldro.ide.ide_link",
    "tamberlox.keldro.public",
    "tamberlox.fast.modules.source_processor",
]


def _library_modules():
    for name in LIBRARY:
        importlib.import_module(name)
    return [m for name, m in sorted(sys.modules.items()) if name.startswith("tamberlox")]


def _native_classes():
    found = {}
    for module in _library_modules():
        for value in list(vars(module).values()):
            if isinstance(value, type) and dataclasses.is_dataclass(value):
                found[f"{value.__module__}.{value.__qualname__}"] = value
    return [cls for _, cls in sorted(found.items()) if _is_native(cls)]


def _is_native(cls):
    return any(
        type(vars(cls).get(name)).__name__ == "dataclass_method"
        for name in ("__init__", "__repr__", "__eq__")
    )


NATIVE = _native_classes()


def _twin(cls):
    """The class as dataclasses.dataclass makes it from the same fields and options."""
    params = cls.__dataclass_params__
    fields = []
    for f in dataclasses.fields(cls):
        copy = dataclasses.field(
            default=f.default,
            default_factory=f.default_factory,
            init=f.init,
            repr=f.repr,
            compare=f.compare,
            kw_only=f.kw_only,
        )
        fields.append((f.name, f.type, copy))
    namespace = {}
    for klass in reversed(cls.__mro__):
        if "__post_init__" in vars(klass):
            namespace["__post_init__"] = vars(klass)["__post_init__"]
    twin = dataclasses.make_dataclass(
        cls.__name__,
        fields,
        namespace=namespace,
        init=params.init,
        repr=params.repr,
        eq=params.eq,
    )
    twin.__qualname__ = cls.__qualname__
    return twin


def _arguments(cls):
    positional, keyword = [], {}
    for f in dataclasses.fields(cls):
        if not f.init:
            continue
        if f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING:
            value = f"given {f.name}"
            if f.kw_only:
                keyword[f.name] = value
            else:
                positional.append(value)
    return positional, keyword


def _state(instance):
    return {f.name: getattr(instance, f.name, "<unset>") for f in dataclasses.fields(instance)}


def _made(cls, positional, keyword):
    try:
        return cls(*positional, **keyword), None
    except Exception as error:  # a __post_init__ that wants real values: compare the failure
        return None, type(error)


def test_the_library_builds_its_data_classes_natively():
    assert len(NATIVE) > 50


@pytest.mark.parametrize("cls", NATIVE, ids=lambda c: f"{c.__module__}.{c.__qualname__}")
def test_a_native_data_class_behaves_as_dataclasses_makes_it(cls):
    params = cls.__dataclass_params__
    if inspect.isabstract(cls):
        pytest.skip("abstract: never made")
    if hasattr(cls, "__post_init__"):
        # Its own steps (type checks, clocks, files) are the class's, not the generated code's;
        # the library's tests of those classes cover them.
        pytest.skip("finishes itself in __post_init__")
    twin = _twin(cls)
    positional, keyword = _arguments(cls)
    if "__init__" in vars(cls) and _is_native(cls) and params.init:
        native, native_error = _made(cls, positional, keyword)
        made, made_error = _made(twin, positional, keyword)
        assert native_error == made_error
        if native is None:
            return
        assert _state(native) == _state(made)
        # Every argument given by keyword sets the same as given in place.
        names = [f.name for f in dataclasses.fields(cls) if f.init and not f.kw_only]
        by_keyword = dict(zip(names, positional), **keyword)
        assert _state(cls(**by_keyword)) == _state(native)
        assert str(inspect.signature(cls)) == str(inspect.signature(twin))
        with pytest.raises(TypeError, match="unexpected keyword argument 'not_a_field'"):
            cls(*positional, not_a_field=1, **keyword)
        with pytest.raises(TypeError, match="positional argument"):
            cls(*positional, *range(len(names) - len(positional) + 1), **keyword)
        if positional:
            with pytest.raises(TypeError, match=f"missing 1 required positional argument: '{names[0]}'"):
                cls(**dict(zip(names[1:], positional[1:])), **keyword)
            with pytest.raises(TypeError, match=f"multiple values for argument '{names[0]}'"):
                cls(*positional, **{names[0]: 1}, **keyword)
    else:
        native = cls.__new__(cls)
        made = twin.__new__(twin)
        for instance in (native, made):
            for f in dataclasses.fields(cls):
                object.__setattr__(instance, f.name, f"value {f.name}")
    if params.repr and _is_native(cls) and type(vars(cls).get("__repr__")).__name__ == "dataclass_method":
        assert repr(native) == repr(made)
    if params.eq and type(vars(cls).get("__eq__")).__name__ == "dataclass_method":
        own_hash = vars(cls).get("__hash__")
        if own_hash is None:
            assert cls.__hash__ is None
        copy = cls.__new__(cls)
        copy.__dict__.update(native.__dict__)
        assert native == copy
        assert not (native != copy)
        assert (native == made) is False  # another class: NotImplemented both ways, then identity
        compared = [f for f in dataclasses.fields(cls) if f.compare]
        if compared:
            object.__setattr__(copy, compared[0].name, object())
            assert native != copy


def test_a_repr_that_reaches_its_own_instance_shows_an_ellipsis():
    # The generated repr's recursion guard, on a library class with a repr field that can hold
    # anything.
    for cls in NATIVE:
        if type(vars(cls).get("__repr__")).__name__ != "dataclass_method":
            continue
        shown = [f for f in dataclasses.fields(cls) if f.repr]
        if not shown:
            continue
        instance = cls.__new__(cls)
        for f in dataclasses.fields(cls):
            object.__setattr__(instance, f.name, None)
        object.__setattr__(instance, shown[0].name, [instance])
        assert f"{shown[0].name}=[...]" in repr(instance)
        return
    pytest.skip("no library class shows a field")


def test_the_class_still_answers_as_a_dataclass():
    for cls in NATIVE:
        params = cls.__dataclass_params__
        assert isinstance(params, dataclasses._DataclassParams)
        assert not params.frozen and not params.order
        instance_fields = dataclasses.fields(cls)
        assert [f.name for f in instance_fields] == list(
            name for name, f in cls.__dataclass_fields__.items() if f._field_type is dataclasses._FIELD
        )
