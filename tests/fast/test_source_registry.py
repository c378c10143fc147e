"""The source registry: module sources and models by path and by name, the longest-prefix
lookup of a member's module, the walks over all models, and the three disk caches."""

import ast
import copy
import gc
import weakref
from collections import defaultdict
from pathlib import Path
from types import SimpleNamespace

import pytest

from tamberlox.fast.modules import source_processor
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.fast.modules.source_processor import ModuleInfo, SourceRegistry
from tamberlox.keldro.telemetry.sanitizer import sanitizer


def trace(dotted):
    return MemberTrace([MemberKey(part) for part in dotted.split(".")] if dotted else [])


class FakeSource:
    """Takes the place of a module source: the registry only creates and stores it."""

    def __init__(self, path, full_name):
        self.path = path
        self.full_name = full_name


class FakeModel:
    """A module model as the registry sees one: a file, a trace and the two import maps."""

    def __init__(self, file, name):
        self.file = file
        self.trace = trace(name)
        self.from_imports = {}
        self.usages = defaultdict(set)

    def __repr__(self):
        return f"FakeModel({self.trace})"


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "project"
    root.mkdir()
    return root


@pytest.fixture
def registry(project, monkeypatch):
    monkeypatch.setattr(source_processor, "ModuleSource", FakeSource, raising=False)
    return SourceRegistry(SimpleNamespace(root=project))


def registered(registry, project, name, with_model=True):
    path = project / (name.replace(".", "/") + ".py")
    registry.create_source(path, name)
    model = FakeModel(path, name)
    if with_model:
        registry.add_model(model)
    return model


# --- construction and the caches ---------------------------------------------------------------


def test_the_three_caches_belong_to_the_project_root_under_their_names(registry, project):
    caches = {
        "sources": registry.model_cache,
        "debug": registry.debug_code_cache,
        "run": registry.run_code_cache,
    }
    assert type(registry.model_cache).__name__ == "ModuleCache"
    assert type(registry.debug_code_cache).__name__ == "CompiledCodeCache"
    assert type(registry.run_code_cache).__name__ == "CompiledCodeCache"
    for name, cache in caches.items():
        assert cache.name == name
        assert Path(cache.root) == project
        assert cache.path.name == name
        assert cache.path.is_dir()
    assert len({cache.path.parent for cache in caches.values()}) == 1


def test_two_projects_get_separate_cache_directories(tmp_path):
    first = SourceRegistry(SimpleNamespace(root=tmp_path / "one"))
    second = SourceRegistry(SimpleNamespace(root=tmp_path / "two"))
    assert first.model_cache.path != second.model_cache.path


def test_a_new_registry_holds_the_core_and_empty_maps(registry):
    assert registry.core.root.name == "project"
    assert (registry.sources, registry.paths, registry.models) == ({}, {}, {})


def test_module_info_is_the_registry_under_its_other_name():
    assert ModuleInfo is SourceRegistry
    assert SourceRegistry.__module__ == "tamberlox.fast.modules.source_processor"


def test_the_registry_has_fixed_fields_and_refuses_interpreted_subclasses(registry):
    with pytest.raises(AttributeError):
        registry.anything = 1

    class Mine(SourceRegistry):
        pass

    with pytest.raises(TypeError, match="interpreted classes cannot inherit from compiled"):
        Mine(SimpleNamespace(root=Path("/tmp")))


def test_the_collector_sees_what_the_registry_holds(registry, project):
    model = registered(registry, project, "app")
    model.info = registry  # the cycle every registered model makes
    held = gc.get_referents(registry)
    assert any(item is registry.models for item in held)
    assert any(item is registry.model_cache for item in held)


def test_a_map_field_accepts_only_a_dict(registry):
    with pytest.raises(TypeError):
        registry.models = [1]
    registry.models = {"a": 1}
    assert registry.models == {"a": 1}


def test_the_registry_reduces_to_a_mapping_of_its_fields(registry, project):
    registered(registry, project, "app.main", with_model=False)
    state = registry.__getstate__()
    assert set(state) == {"core", "sources", "paths", "models", "model_cache",
                          "debug_code_cache", "run_code_cache"}
    restored = copy.copy(registry)
    assert type(restored) is SourceRegistry and restored is not registry
    assert restored.paths == registry.paths
    assert restored.model_cache is registry.model_cache


# --- sources -----------------------------------------------------------------------------------


def test_a_created_source_is_found_by_path_and_by_name(registry, project):
    path = project / "app" / "views.py"
    source = registry.create_source(path, "app.views")
    assert (source.path, source.full_name) == (path, "app.views")
    assert registry.get_source(path) is source
    assert registry.source_by_name("app.views") is source
    assert registry.paths == {"app.views": path}


def test_creating_again_replaces_the_earlier_source(registry, project):
    path = project / "a.py"
    registry.create_source(path, "a")
    second = registry.create_source(path, "a")
    assert registry.get_source(path) is second
    assert len(registry.sources) == 1


def test_a_missing_source_is_reported_with_the_anonymised_path(registry, project):
    path = project / "nowhere.py"
    with pytest.raises(RuntimeError) as caught:
        registry.get_source(path)
    assert str(caught.value) == "Could not get src for path " + sanitizer.path(path)
    assert registry.source_by_name("nowhere") is None


def test_the_main_source_appears_once_a_main_module_is_created(registry, project):
    assert registry.main_source() is None
    registry.create_source(project / "other.py", "other")
    assert registry.main_source() is None
    main = registry.create_source(project / "run.py", "__main__")
    assert registry.main_source() is main


def test_clearing_sources_keeps_names_and_models(registry, project):
    model = registered(registry, project, "app")
    registry.clear_sources()
    assert registry.sources == {}
    assert registry.paths == {"app": model.file}
    assert registry.get_model(model.file) is model
    with pytest.raises(KeyError):
        registry.source_by_name("app")


# --- models ------------------------------------------------------------------------------------


def test_a_model_is_found_by_path_by_subscript_and_by_name(registry, project):
    model = registered(registry, project, "app.models")
    assert registry.get_model(model.file) is model
    assert registry[model.file] is model
    assert registry.has_model(model.file)
    assert registry.model_by_name("app.models") is model


def test_a_path_without_a_model(registry, project):
    path = project / "bare.py"
    with pytest.raises(RuntimeError) as caught:
        registry.get_model(path)
    assert str(caught.value) == "Could not get module symbol for path " + sanitizer.path(path)
    assert str(caught.value).startswith("Could not get module symbol for path ")
    assert not registry.has_model(path)
    with pytest.raises(KeyError):
        registry[path]


def test_a_named_module_without_its_model_yet_raises_key_error(registry, project):
    registered(registry, project, "app.late", with_model=False)
    with pytest.raises(KeyError):
        registry.model_by_name("app.late")
    assert registry.model_by_name("never.registered") is None


def test_adding_a_model_of_the_same_file_replaces_the_first(registry, project):
    first = registered(registry, project, "app")
    second = FakeModel(first.file, "app")
    registry.add_model(second)
    assert registry.get_model(first.file) is second
    assert list(registry.models.values()) == [second]


# --- lookups by name see the maps as they are ---------------------------------------------------


def replace_model_by_add(registry, model):
    registry.add_model(FakeModel(model.file, "app"))


def replace_model_in_the_map(registry, model):
    registry.models[model.file] = FakeModel(model.file, "app")


def replace_the_map(registry, model):
    registry.models = {model.file: FakeModel(model.file, "app")}


def move_the_name(registry, model):
    other = model.file.with_name("moved.py")
    registry.paths["app"] = other
    registry.models[other] = FakeModel(other, "app")


@pytest.mark.parametrize(
    "change", [replace_model_by_add, replace_model_in_the_map, replace_the_map, move_the_name]
)
def test_a_lookup_by_name_after_a_change_gives_the_new_model(registry, project, change):
    model = registered(registry, project, "app")
    assert registry.model_by_name("app") is model
    change(registry, model)
    expected = registry.models[registry.paths["app"]]
    assert expected is not model
    assert registry.model_by_name("app") is expected


def test_a_model_removed_from_the_map_raises_key_error_by_name(registry, project):
    model = registered(registry, project, "app")
    assert registry.model_by_name("app") is model
    del registry.models[model.file]
    with pytest.raises(KeyError):
        registry.model_by_name("app")


def test_maps_of_another_dict_class_are_asked_at_every_lookup(registry, project):
    asked = []

    class RecordingDict(dict):
        def __getitem__(self, key):
            asked.append(key)
            return super().__getitem__(key)

    model = registered(registry, project, "app")
    registry.models = RecordingDict(registry.models)
    for _ in range(2):
        assert registry.model_by_name("app") is model
    assert asked == [model.file, model.file]


@pytest.mark.parametrize(
    "change", [replace_model_by_add, replace_model_in_the_map, replace_the_map,
               lambda registry, model: registry.models.pop(model.file)],
    ids=["add", "in-the-map", "new-map", "dropped"],
)
def test_a_model_gone_from_the_map_is_released(registry, project, change):
    model = registered(registry, project, "app")
    model.info = registry  # the cycle every registered model makes
    assert registry.model_by_name("app") is model
    gone = weakref.ref(model)
    change(registry, model)
    del model
    gc.collect()
    assert gone() is None


# --- the module of a member ---------------------------------------------------------------------


@pytest.mark.parametrize("lookup", ["find_module_model", "member_for_prefix"])
@pytest.mark.parametrize(
    "dotted, expected",
    [
        ("pkg.mod.Cls.method", "pkg.mod"),
        ("pkg.mod", "pkg.mod"),
        ("pkg.other.thing", "pkg"),
        ("pkg", "pkg"),
        ("elsewhere.x", None),
        ("", None),
    ],
)
def test_the_longest_registered_leading_part_names_the_module(registry, project, lookup, dotted,
                                                             expected):
    models = {name: registered(registry, project, name) for name in ("pkg", "pkg.mod")}
    found = getattr(registry, lookup)(trace(dotted))
    assert found is (models[expected] if expected else None)


@pytest.mark.parametrize("key", [
    MemberKey(ast.Constant("mod")),
    MemberKey(type("Text", (str,), {})("mod")),
], ids=["constant-node", "str-subclass"])
def test_a_key_of_no_plain_str_names_the_module_by_its_text(registry, project, key):
    models = {name: registered(registry, project, name) for name in ("pkg", "pkg.mod")}
    assert registry.find_module_model(MemberTrace([MemberKey("pkg"), key])) is models["pkg.mod"]


def test_the_lookup_leaves_the_trace_as_it_was(registry, project):
    registered(registry, project, "pkg")
    member = trace("pkg.a.b")
    registry.find_module_model(member)
    assert member == trace("pkg.a.b")


# --- walks over all models ------------------------------------------------------------------------


def test_importers_are_the_models_that_import_from_the_member(registry, project):
    target = registered(registry, project, "lib")
    first = registered(registry, project, "app.one")
    registered(registry, project, "app.two")
    third = registered(registry, project, "app.three")
    first_import = ast.parse("from lib import x").body[0]
    third_import = ast.parse("from lib import y, z").body[0]
    first.from_imports[trace("lib")] = first_import
    third.from_imports[trace("lib")] = third_import
    third.from_imports[trace("other")] = ast.parse("from other import w").body[0]
    importers = registry.importers_of(target)
    assert importers == {first: first_import, third: third_import}
    assert list(importers) == [first, third]


def test_usages_give_every_model_an_entry_and_fill_its_usages(registry, project):
    users = [registered(registry, project, name) for name in ("a", "b", "c")]
    used = trace("lib.helper")
    node = ast.parse("lib.helper()").body[0].value.func
    users[1].usages[used].add(node)
    found = registry.usages_of(used)
    assert isinstance(found, defaultdict)
    assert dict(found) == {users[0]: set(), users[1]: {node}, users[2]: set()}
    assert all(used in user.usages for user in users)
    assert found[users[1]] is not users[1].usages[used]


class RegistersWhileRead:
    """A map that registers another model the moment the walk reads it, as an importing thread
    may do while a reload asks for importers or usages."""

    def __init__(self, registry, project):
        self.registry = registry
        self.project = project

    def register_one(self):
        name = f"late{len(self.registry.models)}"
        late = FakeModel(self.project / f"{name}.py", name)
        late.from_imports[trace("lib")] = "late import"
        late.usages[trace("lib")].add("late use")
        self.registry.add_model(late)


@pytest.mark.parametrize("walk", ["importers_of", "usages_of"])
def test_a_model_registered_during_a_walk_does_not_break_it(registry, project, walk):
    target = registered(registry, project, "lib")
    reader = RegistersWhileRead(registry, project)
    used = trace("lib")

    class GrowingUsages(defaultdict):
        def __missing__(self, key):
            reader.register_one()
            return super().__missing__(key)

    class ImportingModel(FakeModel):
        @property
        def from_imports(self):
            reader.register_one()
            return {used: "stmt"}

        @from_imports.setter
        def from_imports(self, value):
            pass

    user = ImportingModel(project / "user.py", "user")
    user.usages = GrowingUsages(set)
    registry.add_model(user)
    before = list(registry.models.values())

    found = getattr(registry, walk)(target if walk == "importers_of" else used)

    assert list(found) == ([user] if walk == "importers_of" else before)
    assert len(registry.models) > len(before)


@pytest.mark.parametrize(
    "call",
    [
        lambda r, p: r.create_source(p / "x.py", 3),
        lambda r, p: r.source_by_name(b"x"),
        lambda r, p: r.model_by_name(None),
        lambda r, p: r.find_module_model("pkg.mod"),
        lambda r, p: r.member_for_prefix(("pkg",)),
        lambda r, p: r.usages_of("pkg"),
        lambda r, p: r.importers_of(SimpleNamespace(trace="pkg")),
    ],
    ids=["create-name", "source-name", "model-name", "find-text", "prefix-tuple", "usages-text",
         "importers-text"],
)
def test_arguments_of_the_wrong_type_are_refused_before_any_change(registry, project, call):
    with pytest.raises(TypeError):
        call(registry, project)
    assert (registry.sources, registry.paths, registry.models) == ({}, {}, {})


@pytest.mark.parametrize(
    "walk, field, value",
    [
        ("importers_of", "from_imports", [("lib", "stmt")]),
        ("usages_of", "usages", [("lib", set())]),
        ("usages_of", "usages", defaultdict(list)),
    ],
    ids=["imports-not-a-dict", "usages-not-a-dict", "usage-not-a-set"],
)
def test_a_model_with_maps_of_the_wrong_type_is_refused(registry, project, walk, field, value):
    target = registered(registry, project, "lib")
    setattr(target, field, value)
    with pytest.raises(TypeError):
        getattr(registry, walk)(target if walk == "importers_of" else trace("lib"))


def test_a_source_entry_that_is_no_module_source_is_refused(registry, project):
    registry.paths["odd"] = project / "odd.py"
    registry.sources[project / "odd.py"] = "not a source"
    with pytest.raises(TypeError):
        registry.source_by_name("odd")
