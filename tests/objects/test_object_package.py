"""The object package and its module base: what they export, and the module's logger."""

import pytest

from tamberlox.keldro import objects
from tamberlox.keldro.foundation.logs import LoggerFacade
from tamberlox.keldro.objects import base, class_kinds, dataclass_support, module_object, value_kinds

EXPORTED = [
    "ReloadAction",
    "ReloadableObject",
    "ContainerObject",
    "OBJECT_DATACLASS_OPTIONS",
    "ACTION_DATACLASS_OPTIONS",
]


def test_module_exports():
    assert list(base.__all__) == EXPORTED
    for name in ("BaseObject", "StatefulAction"):
        assert name not in base.__all__
        assert getattr(base, name).__module__ == "tamberlox.keldro.objects.base"


def test_package_reexports_the_module_exports():
    # in the package's fixed order
    modules = [base, value_kinds, class_kinds, dataclass_support, module_object]
    package_exports = [name for module in modules for name in module.__all__]
    assert list(objects.__all__) == package_exports
    assert package_exports[: len(EXPORTED)] == EXPORTED
    for module in modules:
        for name in module.__all__:
            assert getattr(objects, name) is getattr(module, name)
    namespace = {}
    exec("from tamberlox.keldro.objects import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(package_exports)


@pytest.mark.parametrize("name", ["BaseObject", "ReloadAction", "StatefulAction"])
def test_classes_are_found_by_their_names(name):
    cls = getattr(base, name)
    assert (cls.__module__, cls.__qualname__) == ("tamberlox.keldro.objects.base", name)


def test_module_logger():
    assert isinstance(base.logger, LoggerFacade)
    # named below the package, as the log manager names every logger of the core
    assert base.logger.name == "objects.base"
