"""The object package and its module base: what they export, and the module's logger."""

import pytest

from tamberlox.keldro import objects
from tamberlox.keldro.foundation.logs import LoggerFacade
from tamberlox.keldro.objects import base, module_object, value_kinds

EXPORTED = [
    "ReloadAction",
    "ReloadableObject",
    "ContainerObject",
    "OBJECT_DATACLASS_OPTIONS",
    "ACTION_DATACLASS_OPTIONS",
]

VALUE_KINDS = [
    "VariableObject",
    "AllObject",
    "DictionaryObject",
    "DictionaryItemObject",
    "ImportObject",
    "ImportedObject",
    "IterableObject",
    "ListObject",
    "TupleObject",
]


def test_module_exports():
    assert list(base.__all__) == EXPORTED
    for name in ("BaseObject", "StatefulAction"):
        assert name not in base.__all__
        assert getattr(base, name).__module__ == "tamberlox.keldro.objects.base"


# The package's list: base's, the value kinds', then the module object's (the other kinds'
# modules join in between).
PACKAGE_EXPORTED = (
    [(base, name) for name in EXPORTED]
    + [(value_kinds, name) for name in VALUE_KINDS]
    + [(module_object, "ModuleObject"), (module_object, "ModuleRegistry")]
)


def test_package_reexports_the_module_exports():
    assert list(value_kinds.__all__) == VALUE_KINDS
    assert list(objects.__all__) == [name for _, name in PACKAGE_EXPORTED]
    for module, name in PACKAGE_EXPORTED:
        assert getattr(objects, name) is getattr(module, name)
    namespace = {}
    exec("from tamberlox.keldro.objects import *", namespace)
    assert set(namespace) - {"__builtins__"} == {name for _, name in PACKAGE_EXPORTED}


@pytest.mark.parametrize("name", ["BaseObject", "ReloadAction", "StatefulAction"])
def test_classes_are_found_by_their_names(name):
    cls = getattr(base, name)
    assert (cls.__module__, cls.__qualname__) == ("tamberlox.keldro.objects.base", name)


def test_module_logger():
    assert isinstance(base.logger, LoggerFacade)
    # named below the package, as the log manager names every logger of the core
    assert base.logger.name == "objects.base"
