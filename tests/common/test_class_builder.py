"""The library's built classes are the classes types.new_class makes from the same name, bases
and keywords: the bases given as aliases (Generic[...], TypedDict) are resolved the same way,
the most derived metaclass is the one used, and the class keywords reach it."""

import importlib
import types

import pytest

# (module, class name, class keywords it is built with)
BUILT = [
    ("tamberlox.keldro.utils.code_utils", "CodeFields", {"total": False}),
    ("tamberlox.keldro.telemetry.service_api.http", "JsonResponse", {}),
    ("tamberlox.keldro.telemetry.service_api.schema", "Endpoint", {}),
    ("tamberlox.keldro.telemetry.service_api.schema", "RunEndpoint", {}),
    ("tamberlox.keldro.utils.file_cache", "FileCache", {}),
    ("tamberlox.keldro.objects.base", "BaseObject", {}),
]


def _given_bases(cls):
    return cls.__dict__.get("__orig_bases__", cls.__bases__)


def _twin(cls, keywords):
    body = {
        name: value for name, value in vars(cls).items()
        if name not in ("__dict__", "__weakref__", "__orig_bases__", "__parameters__")
    }
    if "__annotations__" in body:
        body["__annotations__"] = dict(cls.__annotations__)
    return types.new_class(cls.__name__, _given_bases(cls), dict(keywords),
                           lambda ns: ns.update(body))


@pytest.mark.parametrize("module, name, keywords", BUILT, ids=[row[1] for row in BUILT])
def test_built_class_is_the_class_new_class_makes(module, name, keywords):
    cls = getattr(importlib.import_module(module), name)
    twin = _twin(cls, keywords)
    assert type(cls) is type(twin)
    assert cls.__bases__ == twin.__bases__
    assert cls.__mro__[1:] == twin.__mro__[1:]
    assert ("__orig_bases__" in vars(cls)) == ("__orig_bases__" in vars(twin))
    assert getattr(cls, "__parameters__", None) == getattr(twin, "__parameters__", None)
    for attribute in ("__total__", "__required_keys__", "__optional_keys__", "__abstractmethods__"):
        assert getattr(cls, attribute, None) == getattr(twin, attribute, None), attribute


def test_an_alias_base_is_kept_as_given():
    schema = importlib.import_module("tamberlox.keldro.telemetry.service_api.schema")
    (base,) = schema.RunEndpoint.__orig_bases__
    assert base.__origin__ is schema.Endpoint
    assert schema.Endpoint in schema.RunEndpoint.__bases__
