"""The integration registry: integrations made at the first import of their library, reported,
activated, and handed every event in the order of their creation."""

import sys
import types

import pytest

from support.integrations import recording_integration
from tamberlox.keldro.integrations import integration_registry
from tamberlox.keldro.integrations.integration_registry import IntegrationRegistry
from tamberlox.keldro.telemetry.telemetry import NamedTelemetryEvent


def module(name):
    return types.ModuleType(name)


@pytest.fixture
def libraries(registry, calls):
    """Candidates for three libraries; the classes in a mapping by library name."""
    classes = {name: recording_integration(name, calls) for name in ("Graphene", "Flask", "PyGame")}
    registry.candidates = list(classes.values())
    return classes


def test_a_registry_starts_with_the_integrations_that_exist(core):
    # No framework integration module is built into the library yet: none is a candidate.
    registry = IntegrationRegistry(core)
    assert (registry.active, registry.seen_modules, registry.candidates) == ([], [], [])
    assert [row[1] for row in integration_registry.CANDIDATES] == [
        "FlaskIntegration", "PandasIntegration", "DjangoIntegration",
        "SqlalchemyIntegration", "PyGameIntegration", "GrapheneIntegration",
    ]


def test_a_candidate_is_each_row_whose_module_exists(core, calls, monkeypatch):
    present = types.ModuleType("tamberlox_test_present_integration")
    present.PresentIntegration = recording_integration("Present", calls)
    monkeypatch.setitem(sys.modules, present.__name__, present)
    monkeypatch.setattr(integration_registry, "CANDIDATES", (
        ("tamberlox.keldro.integrations.missing_integration", "MissingIntegration"),
        (present.__name__, "PresentIntegration"),
    ))
    first, second = IntegrationRegistry(core), IntegrationRegistry(core)
    assert first.candidates == [present.PresentIntegration]
    assert first.candidates is not second.candidates


@pytest.mark.parametrize("source, error", [
    ("import tamberlox_test_absent_dependency\n", ModuleNotFoundError),
    ("VALUE = 1\n", AttributeError),
])
def test_a_row_that_exists_but_fails_fails_the_registry(core, tmp_path, monkeypatch, source, error):
    name = f"tamberlox_test_failing_integration_{error.__name__.lower()}"
    (tmp_path / f"{name}.py").write_text(source)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, name, raising=False)
    monkeypatch.setattr(integration_registry, "CANDIDATES", ((name, "FailingIntegration"),))
    with pytest.raises(error):
        IntegrationRegistry(core)


def test_no_supported_library_makes_nothing(registry, libraries, calls):
    for name in ("json", "graphene_tools", "my_flask", "flaskr.app"):
        registry.on_module_imported(module(name))
    registry.on_before_reload("/a.py")
    registry.on_after_reload("/a.py", [])
    registry.on_exception(ValueError())
    registry.on_other_file_modified("/a.html")
    assert registry.active == [] and calls == []
    assert len(registry.seen_modules) == 4


def test_the_first_module_of_a_library_creates_reports_and_activates(registry, libraries, calls, core):
    first = module("pygame.display")
    registry.on_module_imported(first)
    [integration] = registry.active
    assert type(integration) is libraries["PyGame"] and integration.registry is registry
    assert calls == [("PyGame", "activate", ()), ("PyGame", "on_import", (first,))]
    [event] = core.telemetry.run.events
    assert isinstance(event, NamedTelemetryEvent) and event.integration is integration
    assert libraries["PyGame"] not in registry.candidates

    calls.clear()
    second = module("PyGame.mixer")  # the case of the name does not count
    registry.on_module_imported(second)
    assert registry.active == [integration]
    assert calls == [("PyGame", "on_import", (second,))]


def test_a_module_is_offered_once(registry, libraries, calls):
    flask = module("flask")
    registry.on_module_imported(flask)
    registry.on_module_imported(flask)
    assert calls.count(("Flask", "on_import", (flask,))) == 1
    assert registry.seen_modules == [flask]


def test_events_follow_the_order_of_creation(registry, libraries, calls):
    registry.on_module_imported(module("graphene"))
    registry.on_module_imported(module("flask"))
    assert [i.name for i in registry.active] == ["Graphene", "Flask"]
    calls.clear()
    error, actions = ValueError("x"), ["action"]
    registry.on_before_reload("/a.py")
    registry.on_after_reload("/a.py", actions)
    registry.on_exception(error)
    registry.on_other_file_modified("/t.html")
    assert calls == [
        ("Graphene", "on_before_reload", ("/a.py",)), ("Flask", "on_before_reload", ("/a.py",)),
        ("Graphene", "on_after_reload", ("/a.py", actions)), ("Flask", "on_after_reload", ("/a.py", actions)),
        ("Graphene", "on_exception", (error,)), ("Flask", "on_exception", (error,)),
        ("Graphene", "on_other_file_modified", ("/t.html",)), ("Flask", "on_other_file_modified", ("/t.html",)),
    ]


def test_a_module_without_name(registry, libraries, calls):
    nameless = types.SimpleNamespace()
    with pytest.raises(AssertionError):
        registry.on_module_imported(nameless)
    assert registry.seen_modules == []
    registry.candidates = []
    registry.on_module_imported(nameless)
    assert registry.seen_modules == [nameless]


def test_a_failed_activation_leaves_a_candidate_that_is_tried_again(registry, calls, core):
    failing = recording_integration("Flask", calls, fail_on={"activate"})
    registry.candidates = [failing]
    with pytest.raises(RuntimeError, match="Flask activate failed"):
        registry.on_module_imported(module("flask"))
    assert (registry.active, registry.candidates, registry.seen_modules) == ([], [failing], [])
    with pytest.raises(RuntimeError):
        registry.on_module_imported(module("flask.app"))
    reported = [event.integration for event in core.telemetry.run.events]
    assert len(reported) == 2 and reported[0] is not reported[1]


def test_a_failing_hook_ends_the_fan_out(registry, calls):
    registry.candidates = [recording_integration("Flask", calls, fail_on={"on_before_reload"}),
                           recording_integration("PyGame", calls)]
    registry.on_module_imported(module("flask"))
    registry.on_module_imported(module("pygame"))
    calls.clear()
    with pytest.raises(RuntimeError):
        registry.on_before_reload("/a.py")
    assert calls == [("Flask", "on_before_reload", ("/a.py",))]


def test_a_failed_import_hook_leaves_the_module_to_be_offered_again(registry, calls):
    failures = {"on_import"}
    registry.candidates = [recording_integration("Flask", calls, fail_on=failures)]
    flask = module("flask")
    with pytest.raises(RuntimeError):
        registry.on_module_imported(flask)
    assert registry.seen_modules == [] and len(registry.active) == 1
    failures.clear()
    registry.on_module_imported(flask)
    assert registry.seen_modules == [flask]
    assert [call[1] for call in calls] == ["activate", "on_import", "on_import"]


def test_after_clear_nothing_is_offered_or_made_again(registry, libraries, calls):
    registry.on_module_imported(module("flask"))
    registry.clear()
    calls.clear()
    registry.on_module_imported(module("flask.json"))
    registry.start()
    assert (registry.active, calls) == ([], [])
    assert libraries["Flask"] not in registry.candidates


def test_registries_compare_by_identity(core):
    assert IntegrationRegistry(core) != IntegrationRegistry(core)
