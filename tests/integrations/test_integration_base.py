"""The integration base: construction steps, hooks that do nothing, and the extension memento."""

import dataclasses
import types

import pytest

from tamberlox.keldro.integrations.integration_base import ExtensionMemento, Integration
from tamberlox.keldro.objects.value_kinds import VariableObject
from tamberlox.keldro.objects.base import OBJECT_DATACLASS_OPTIONS
from tamberlox.keldro.objects.module_object import ModuleObject
from tamberlox.keldro.telemetry.sanitizer import sanitizer


class PlainIntegration(Integration):
    name = "Plain"


@dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
class TableObject(VariableObject):
    type_name = "Table"


@dataclasses.dataclass
class TablesIntegration(Integration):
    name = "Tables"
    extra: int = 5

    def object_handlers(self):
        return [TableObject]


def owner(core):
    return types.SimpleNamespace(core=core)


def test_an_integration_that_names_only_its_library(core, records):
    before = set(core.kind_registry.kinds)
    integration = PlainIntegration(owner(core))
    assert [(r.name, r.levelname, r.getMessage()) for r in records] == [
        ("Plain", "INFO", "Creating extension")
    ]
    assert integration.logger is not None and integration.enabled is False
    assert core.kind_registry.kinds == before
    for hook, arguments in [("activate", ()), ("on_import", (types,)),
                            ("on_before_reload", ("/a.py",)), ("on_after_reload", ("/a.py", [])),
                            ("on_exception", (ValueError(),)), ("on_other_file_modified", ("/a.html",))]:
        assert getattr(integration, hook)(*arguments) is None
    assert integration.create_memento("f") is None
    assert integration.create_frame_memento("None") is None
    assert integration.object_handlers() == [] and integration.object_handlers() is not integration.object_handlers()


def test_its_kinds_are_named_after_it_and_registered(core):
    integration = TablesIntegration(owner(core))
    assert integration.extra == 5
    assert TableObject.namespace == "Tables"
    assert TableObject.type_fullname() == "Tables.Table"
    assert TableObject in core.kind_registry.kinds
    assert TableObject in core.kind_registry.children_by_parent[ModuleObject]
    again = TablesIntegration(owner(core))
    assert list(core.kind_registry.kinds).count(TableObject) == 1
    assert again.tagged_object_handlers() == [TableObject]


def test_integrations_are_equal_only_to_themselves(core):
    first, second = PlainIntegration(owner(core)), PlainIntegration(owner(core))
    assert first == first and first != second
    assert len({first, second}) == 2


@pytest.mark.parametrize("module, expected", [
    (types.ModuleType("django"), True),
    (types.ModuleType("django.db"), False),
    (types.ModuleType("Django"), False),
    (object(), False),
])
def test_is_module_compares_the_whole_name(core, module, expected):
    assert PlainIntegration(owner(core)).is_module(module, "django") is expected


def test_set_enabled(core):
    integration = PlainIntegration(owner(core))
    integration.set_enabled()
    assert integration.enabled is True


@pytest.mark.parametrize("name", ["f", "app.views.handler"])
def test_extension_memento(core, records, name):
    integration = PlainIntegration(owner(core))
    records.clear()
    memento = ExtensionMemento(name, integration)
    assert memento.integration is integration and memento.name == name
    assert str(memento) == repr(memento) == "ExtensionMemento"
    assert [r.getMessage() for r in records] == [f'Creating memento for "{sanitizer.full_name(name)}"']
    memento.restore()
    memento.cleanup()
