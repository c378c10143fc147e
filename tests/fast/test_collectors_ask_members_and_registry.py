"""The import and use collectors ask the members (find, create, current, module) and the
registry (its lookups by name and by trace) through their methods: a member class or a registry
method of its own is the one that answers."""

import ast
from types import SimpleNamespace

import pytest

from support.source_registries import FakeRegistry, built_model
from tamberlox.fast.modules import source_processor
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.fast.modules.source_processor import ImportCollector, UseCollector
from tamberlox.fast.modules.source_processor import SourceRegistry as LibraryRegistry
from tamberlox.keldro.source_analysis.module_model import (
    ClassMember,
    ImportedMember,
    ModuleModel,
)

CONFIG = "X = 1\nclass Settings:\n    timeout = 3\n"
SOURCE = ("import pkg.config as config\nfrom pkg.config import Settings\n"
          "config.X\nSettings.timeout\npkg.config.X\n")
EXPECTED_USES = {"pkg.config.X": ["config.X", "pkg.config.X"],
                 "pkg.config.Settings.timeout": ["Settings.timeout"]}


class StandInSource:
    def __init__(self, path, full_name):
        self.path = path
        self.full_name = full_name
        self.processing = False
        self.processed = True


@pytest.fixture
def library_registry(tmp_path, monkeypatch):
    monkeypatch.setattr(source_processor, "SourceRegistry", LibraryRegistry)
    monkeypatch.setattr(source_processor, "ModuleSource", StandInSource, raising=False)
    registry = LibraryRegistry(SimpleNamespace(root=tmp_path))
    config = built_model(tmp_path, CONFIG, "pkg.config", registry)
    registry.create_source(config.file, "pkg.config")
    registry.add_model(config)
    return registry


def collected(tmp_path, registry):
    """The model of SOURCE, and its uses as trace text → the source text of each using node."""
    model = built_model(tmp_path, SOURCE, "pkg.mod", registry)
    ImportCollector(model, registry, {}).visit(model.block.node)
    UseCollector(model, registry, {}).visit(model.block.node)
    uses = {str(key): sorted(ast.unparse(node) for node in nodes)
            for key, nodes in model.usages.items() if nodes}
    return model, uses


def test_the_library_registry_gives_the_members_and_uses(tmp_path, library_registry):
    model, uses = collected(tmp_path, library_registry)
    config, settings = model.members[MemberKey("config")], model.members[MemberKey("Settings")]
    assert config.original_trace == MemberTrace.from_dotted("pkg.config")
    assert config.original_type is ModuleModel
    assert settings.original_trace == MemberTrace.from_dotted("pkg.config.Settings")
    assert type(settings) is ImportedMember and settings.original_type is ClassMember
    assert uses == EXPECTED_USES


@pytest.mark.parametrize("method", ["source_by_name", "model_by_name", "find_module_model",
                                    "member_for_prefix"])
def test_a_registry_method_set_on_the_class_is_asked(tmp_path, library_registry, monkeypatch,
                                                     method):
    asked = []
    original = getattr(LibraryRegistry, method)

    def recording(self, argument):
        asked.append(str(argument))
        return original(self, argument)

    monkeypatch.setattr(LibraryRegistry, method, recording)
    assert collected(tmp_path, library_registry)[1] == EXPECTED_USES
    assert asked


def recording_class(base, name, calls):
    def recorded(self, *args, **kwargs):
        calls.append(name)
        return getattr(base, name)(self, *args, **kwargs)

    return type(f"Recording{base.__name__}", (base,), {name: recorded, "__module__": __name__})


@pytest.mark.parametrize("name", ["create", "find"])
def test_a_definition_class_of_its_own_is_asked_to_create_and_find(tmp_path, monkeypatch, name):
    monkeypatch.setattr(source_processor, "SourceRegistry", FakeRegistry, raising=False)
    registry = FakeRegistry()
    config = registry.add(built_model(tmp_path, CONFIG, "pkg.config", registry))
    calls = []
    holder = config if name == "find" else config.members[MemberKey("Settings")]
    holder.__class__ = recording_class(type(holder), name, calls)
    model, uses = collected(tmp_path, registry)
    assert calls
    assert model.members[MemberKey("Settings")].original_trace == MemberTrace.from_dotted(
        "pkg.config.Settings")
    assert uses == EXPECTED_USES


def test_a_member_class_of_its_own_is_asked_for_what_it_stands_for(tmp_path, monkeypatch):
    monkeypatch.setattr(source_processor, "SourceRegistry", FakeRegistry, raising=False)
    registry = FakeRegistry()
    registry.add(built_model(tmp_path, CONFIG, "pkg.config", registry))
    model = built_model(tmp_path, SOURCE, "pkg.mod", registry)
    ImportCollector(model, registry, {}).visit(model.block.node)

    class StandsForItself(ImportedMember):
        def current(self):
            return self

        __hash__ = ImportedMember.__hash__

    model.members[MemberKey("Settings")].__class__ = StandsForItself
    UseCollector(model, registry, {}).visit(model.block.node)
    assert {str(key) for key, nodes in model.usages.items() if nodes} == {"pkg.config.X"}


def test_a_member_class_with_a_module_of_its_own_is_asked_for_it(tmp_path, library_registry):
    settings = library_registry.model_by_name("pkg.config").members[MemberKey("Settings")]

    class CountedHere(type(settings)):
        # Claims to belong to the file that uses it: its members are then not recorded.
        module = property(lambda self: SimpleNamespace(trace=MemberTrace.from_dotted("pkg.mod")))
        __hash__ = ClassMember.__hash__

    settings.__class__ = CountedHere
    model, uses = collected(tmp_path, library_registry)
    assert uses == {"pkg.config.X": EXPECTED_USES["pkg.config.X"]}
