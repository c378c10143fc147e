"""Public object and action types: what the developer's after-reload hooks receive."""

import dataclasses
import pathlib
import typing

import pytest

from tamberlox.keldro import public

EXPORTED = [
    "Object", "Variable", "All", "Dictionary", "Import", "Imported", "Iterable", "List",
    "Tuple", "Function", "Lambda", "Container", "Class", "DataClass", "Method", "LambdaMethod",
    "PropertyMethod", "PropertyGet", "PropertyDel", "PropertySet", "Property", "ClassMethod",
    "StaticMethod", "Enum", "EnumAttr", "Dynamic", "Reference", "Module", "Action", "Add",
    "Update", "Delete", "DeepUpdate", "UpdateFrame",
]

# Every object class with its direct bases, in the order the module defines them.
OBJECT_BASES = [
    ("Object", ()),
    ("Variable", ("Object",)),
    ("All", ("Object",)),
    ("Dictionary", ("Object",)),
    ("Import", ("Object",)),
    ("Iterable", ("Object",)),
    ("IterableItem", ("Object",)),
    ("List", ("Iterable",)),
    ("Tuple", ("Iterable",)),
    ("Function", ("Object",)),
    ("DecoratedFunctionObject", ("Function",)),
    ("CachedFunction", ("Function",)),
    ("MockedFunction", ("Object",)),
    ("DecoratedFunction", ("Function",)),
    ("Lambda", ("Function",)),
    ("Container", ("Object",)),
    ("Class", ("Container",)),
    ("DataClass", ("Class",)),
    ("Method", ("Function",)),
    ("LambdaMethod", ("Method", "Function")),
    ("PropertyMethod", ("Method",)),
    ("PropertyGet", ("PropertyMethod",)),
    ("PropertyDel", ("PropertyMethod",)),
    ("PropertySet", ("PropertyMethod",)),
    ("Property", ("Method",)),
    ("ClassMethod", ("Method",)),
    ("StaticMethod", ("Method",)),
    ("CachedStaticMethod", ("Method",)),
    ("CachedClassMethod", ("Method",)),
    ("DecoratedStaticMethod", ("Method",)),
    ("DecoratedMethodObject", ("Method",)),
    ("Enum", ("Class",)),
    ("EnumAttr", ("Object",)),
    ("Dynamic", ("Object",)),
    ("Reference", ("Object",)),
    ("Module", ("Object",)),
    ("Imported", ("Object",)),
]
ACTION_NAMES = ["Action", "Add", "Update", "Delete", "DeepUpdate", "UpdateFrame"]
PLAIN_OBJECT_NAMES = [name for name, _ in OBJECT_BASES if name != "Module"]


def make(cls_name, fullname="app.thing", namespace="", py_obj=None):
    return getattr(public, cls_name)(
        py_obj=py_obj, module=None, name=fullname.rsplit(".", 1)[-1], fullname=fullname,
        namespace=namespace,
    )


def make_module(fullname="app", namespace=""):
    return public.Module(
        py_obj=None, name=fullname, fullname=fullname, namespace=namespace,
        path=pathlib.Path("app.py"),
    )


@pytest.mark.parametrize("name, bases", OBJECT_BASES)
def test_object_class_bases(name, bases):
    cls = getattr(public, name)
    expected = tuple(getattr(public, base) for base in bases) or (object,)
    assert cls.__bases__ == expected
    assert cls.__module__ == "tamberlox.keldro.public"
    assert cls.__qualname__ == name


def test_classes_are_defined_bases_first():
    names = [name for name, _ in OBJECT_BASES] + ACTION_NAMES
    defined = [key for key, value in vars(public).items() if isinstance(value, type)]
    assert [name for name in defined if name in names] == names


@pytest.mark.parametrize("name", PLAIN_OBJECT_NAMES + ["Module"] + ACTION_NAMES)
def test_every_class_is_an_unhashable_dataclass_without_generated_repr(name):
    cls = getattr(public, name)
    params = cls.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.frozen) == (
        True, False, True, False, False)
    assert cls.__hash__ is None


def test_module_level_decorator_has_repr_switched_off():
    @public.dataclass
    class Probe:
        x: int

    assert Probe.__dataclass_params__.repr is False
    assert Probe.__repr__ is object.__repr__


def test_object_fields_and_annotations():
    fields = dataclasses.fields(public.Object)
    assert [f.name for f in fields] == ["py_obj", "module", "name", "fullname", "namespace"]
    types = {f.name: f.type for f in fields}
    assert types["py_obj"] is typing.Any
    assert types["module"] == typing.Optional["Module"]
    assert types["name"] is str and types["namespace"] is str


def test_module_fields_constructor_and_default():
    assert [f.name for f in dataclasses.fields(public.Module)] == [
        "py_obj", "module", "name", "fullname", "namespace", "path"]
    assert dataclasses.fields(public.Module)[5].type is pathlib.Path
    module = public.Module(None, "app", "pkg.app", "", pathlib.Path("app.py"))
    assert module.module is None
    assert module.path == pathlib.Path("app.py")
    assert str(module) == "pkg.app: Module"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"module": None, "path": pathlib.Path("a.py")}, "unexpected keyword argument 'module'"),
        ({}, "missing 1 required positional argument: 'path'"),
    ],
)
def test_module_constructor_errors(kwargs, message):
    with pytest.raises(TypeError, match=message):
        public.Module(py_obj=None, name="app", fullname="app", namespace="", **kwargs)


@pytest.mark.parametrize("missing", ["py_obj", "module", "name", "fullname", "namespace"])
def test_object_needs_every_field(missing):
    values = dict(py_obj=1, module=None, name="a", fullname="a", namespace="")
    del values[missing]
    with pytest.raises(TypeError, match=f"missing 1 required positional argument: '{missing}'"):
        public.Function(**values)


def test_positional_construction_keeps_field_order():
    obj = public.Object(42, None, "total", "Shop.total", "ns")
    assert (obj.py_obj, obj.module, obj.name, obj.fullname, obj.namespace) == (
        42, None, "total", "Shop.total", "ns")


@pytest.mark.parametrize(
    "cls_name, fullname, namespace, text",
    [
        ("Method", "Shop.total", "", "Shop.total: Method"),
        ("Variable", "settings.DEBUG", "Django", "settings.DEBUG: Django.Variable"),
        ("LambdaMethod", "Shop.key", "", "Shop.key: LambdaMethod"),
        ("CachedFunction", "a.b", "Flask", "a.b: Flask.CachedFunction"),
    ],
)
def test_object_text(cls_name, fullname, namespace, text):
    obj = make(cls_name, fullname, namespace)
    assert repr(obj) == text
    assert str(obj) == text


def test_object_text_of_a_subclass_names_the_subclass():
    class Custom(public.Function):
        pass

    assert repr(Custom(None, None, "f", "m.f", "")) == "m.f: Custom"


def test_fields_are_writable():
    obj = make("Function")
    obj.namespace = "Django"
    obj.fullname = "x.y"
    assert repr(obj) == "x.y: Django.Function"


def test_equality_needs_the_same_class():
    value = object()
    assert make("Function", py_obj=value) == make("Function", py_obj=value)
    assert make("Function", py_obj=value) != make("Method", py_obj=value)
    assert make("Object", py_obj=value) != make("Function", py_obj=value)
    assert make("Function", fullname="a.b") != make("Function", fullname="a.c")
    assert make_module() == make_module()


def test_live_values_compare_with_their_own_equality():
    nan = float("nan")
    # Identity first: the same live value is equal to itself even when it is not == itself.
    assert make("Variable", py_obj=nan) == make("Variable", py_obj=nan)
    assert make("List", py_obj=[1]) == make("List", py_obj=[1])


@pytest.mark.parametrize(
    "value", [make("Function"), make_module(), public.Update(make("Function"))],
    ids=["object", "module", "action"],
)
def test_instances_are_unhashable(value):
    with pytest.raises(TypeError, match="unhashable type"):
        {value}


@pytest.mark.parametrize(
    "instance_of, cls_name, expected",
    [
        ("LambdaMethod", "Function", True),
        ("LambdaMethod", "Method", True),
        ("LambdaMethod", "Lambda", False),
        ("Lambda", "Function", True),
        ("MockedFunction", "Function", False),
        ("MockedFunction", "Object", True),
        ("Property", "PropertyMethod", False),
        ("Property", "Method", True),
        ("PropertySet", "Method", True),
        ("EnumAttr", "Enum", False),
        ("Enum", "Class", True),
        ("DataClass", "Container", True),
        ("List", "Iterable", True),
        ("Tuple", "List", False),
        ("Import", "Imported", False),
        ("Function", "Method", False),
    ],
)
def test_isinstance_table(instance_of, cls_name, expected):
    assert isinstance(make(instance_of), getattr(public, cls_name)) is expected


def test_module_is_an_object():
    assert isinstance(make_module(), public.Object)


def test_star_import_gives_exactly_the_exported_names():
    namespace = {}
    exec("from tamberlox.keldro.public import *", namespace)
    namespace.pop("__builtins__")
    assert public.__all__ == EXPORTED
    assert sorted(namespace) == sorted(EXPORTED)
    assert all(hasattr(public, name) for name, _ in OBJECT_BASES)
    assert "CachedFunction" not in namespace


# ---- actions


@pytest.mark.parametrize("name", ACTION_NAMES[1:])
def test_action_subclasses(name):
    cls = getattr(public, name)
    assert cls.__bases__ == (public.Action,)
    assert [f.name for f in dataclasses.fields(cls)] == ["obj"]


def test_action_field():
    (field,) = dataclasses.fields(public.Action)
    assert field.name == "obj" and field.type is public.Object
    assert public.Action.__bases__ == (object,)


@pytest.mark.parametrize(
    "action, obj, text",
    [
        ("Update", make("Function", "app.handler"), "Update Function: app.handler"),
        ("Update", make("Variable", "settings.DEBUG", "Django"),
         "Update DjangoVariable: settings.DEBUG"),
        ("Action", make_module("pkg.app"), "Action Module: pkg.app"),
        ("UpdateFrame", make("Method", "Shop.total"), "UpdateFrame Method: Shop.total"),
    ],
)
def test_action_text(action, obj, text):
    value = getattr(public, action)(obj=obj)
    assert repr(value) == text
    assert str(value) == text


@pytest.mark.parametrize("name", ACTION_NAMES)
def test_action_name_is_the_class_name(name):
    assert getattr(public, name)(make("Function")).name == name


def test_action_name_is_read_only_and_not_a_field():
    action = public.DeepUpdate(make("Function"))
    with pytest.raises(AttributeError):
        action.name = "Other"
    assert "name" not in {f.name for f in dataclasses.fields(action)}


def test_action_needs_obj():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'obj'"):
        public.Update()


def test_action_equality():
    assert public.Update(make("Function")) == public.Update(obj=make("Function"))
    assert public.Update(make("Function")) != public.DeepUpdate(make("Function"))
    assert public.Update(make("Function")) != public.Update(make("Method"))


def test_action_obj_is_writable():
    action = public.Add(make("Function", "a.f"))
    action.obj = make("Class", "a.C")
    assert repr(action) == "Add Class: a.C"
