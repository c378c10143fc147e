"""The object package and its module base: what they export, and the module's logger."""

import pytest

from tamberlox.keldro import objects
from tamberlox.keldro.foundation.logs import LoggerFacade
from tamberlox.keldro.objects import base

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
    from tamberlox.keldro.objects import value_kinds

    assert list(objects.__all__) == EXPORTED + list(value_kinds.__all__)
    for module in (base, value_kinds):
        for name in module.__all__:
            assert getattr(objects, name) is getattr(module, name)
    namespace = {}
    exec("from tamberlox.keldro.objects import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(objects.__all__)


@pytest.mark.parametrize("name", ["BaseObject", "ReloadAction", "StatefulAction"])
def test_classes_are_found_by_their_names(name):
    cls = getattr(base, name)
    assert (cls.__module__, cls.__qualname__) == ("tamberlox.keldro.objects.base", name)


def test_module_logger():
    assert isinstance(base.logger, LoggerFacade)
    # named below the package, as the log manager names every logger of the core
    assert base.logger.name == "objects.base"
