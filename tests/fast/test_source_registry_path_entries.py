"""Lookups by name remember what the registry's path-keyed maps gave for each path: any change
of the maps, made through the registry or straight on its dictionaries, is seen by the next
lookup, and a map of another class is asked every time."""

import gc
import weakref
from types import SimpleNamespace

import pytest

from tamberlox.fast.modules import source_processor
from tamberlox.fast.modules.source_processor import SourceRegistry


class FakeSource:
    def __init__(self, path, full_name):
        self.path = path
        self.full_name = full_name


class FakeModel:
    def __init__(self, file):
        self.file = file


@pytest.fixture
def registry(tmp_path, monkeypatch):
    monkeypatch.setattr(source_processor, "ModuleSource", FakeSource, raising=False)
    return SourceRegistry(SimpleNamespace(root=tmp_path))


@pytest.fixture
def app(registry, tmp_path):
    """The module `app`, its source and model registered and each looked up once by name."""
    path = tmp_path / "app.py"
    source = registry.create_source(path, "app")
    model = FakeModel(path)
    registry.add_model(model)
    assert registry.source_by_name("app") is source
    assert registry.model_by_name("app") is model
    return SimpleNamespace(path=path, source=source, model=model)


def replace_model_by_add(registry, app, tmp_path):
    registry.add_model(FakeModel(app.path))


def replace_model_in_the_map(registry, app, tmp_path):
    registry.models[app.path] = FakeModel(app.path)


def replace_the_map(registry, app, tmp_path):
    registry.models = {app.path: FakeModel(app.path)}


def move_the_name(registry, app, tmp_path):
    other = tmp_path / "moved.py"
    registry.paths["app"] = other
    registry.models[other] = FakeModel(other)


@pytest.mark.parametrize(
    "change", [replace_model_by_add, replace_model_in_the_map, replace_the_map, move_the_name]
)
def test_a_changed_model_map_gives_the_new_model(registry, app, tmp_path, change):
    change(registry, app, tmp_path)
    expected = registry.models[registry.paths["app"]]
    assert expected is not app.model
    assert registry.model_by_name("app") is expected


def test_a_removed_model_raises_key_error_again(registry, app):
    del registry.models[app.path]
    with pytest.raises(KeyError):
        registry.model_by_name("app")


def test_a_changed_source_map_gives_the_new_source(registry, app):
    second = registry.create_source(app.path, "app")
    assert registry.source_by_name("app") is second
    registry.clear_sources()
    with pytest.raises(KeyError):
        registry.source_by_name("app")


def test_a_map_of_another_dict_class_is_asked_at_every_lookup(registry, app):
    asked = []

    class RecordingDict(dict):
        def __getitem__(self, key):
            asked.append(key)
            return super().__getitem__(key)

    registry.models = RecordingDict(registry.models)
    for _ in range(2):
        assert registry.model_by_name("app") is app.model
    assert asked == [app.path, app.path]


def test_a_model_only_the_lookups_remember_is_still_collected(tmp_path, monkeypatch):
    monkeypatch.setattr(source_processor, "ModuleSource", FakeSource, raising=False)
    registry = SourceRegistry(SimpleNamespace(root=tmp_path))
    path = tmp_path / "app.py"
    registry.create_source(path, "app")
    model = FakeModel(path)
    model.info = registry  # the cycle every registered model makes
    registry.add_model(model)
    assert registry.model_by_name("app") is model
    registry.models = {}  # the remembered entry is then the model's last holder
    gone = weakref.ref(model)
    del model, registry
    gc.collect()
    assert gone() is None


def drop_model_from_the_map(registry, app, tmp_path):
    del registry.models[app.path]


@pytest.mark.parametrize(
    "change",
    [replace_model_by_add, replace_model_in_the_map, replace_the_map, drop_model_from_the_map],
)
def test_a_model_gone_from_the_map_is_released_without_another_lookup(registry, tmp_path, change):
    path = tmp_path / "app.py"
    registry.create_source(path, "app")
    registry.add_model(FakeModel(path))
    gone = weakref.ref(registry.model_by_name("app"))
    change(registry, SimpleNamespace(path=path), tmp_path)
    assert gone() is None


class HashCountingPath(str):
    hashes = 0

    def __hash__(self):
        HashCountingPath.hashes += 1
        return str.__hash__(self)


class NameMap(dict):
    pass


@pytest.mark.parametrize("paths_class, hashes", [(dict, 1), (NameMap, 2)])
def test_answers_are_remembered_only_while_the_name_map_is_an_exact_dict(registry, paths_class,
                                                                         hashes):
    path = HashCountingPath("app.py")
    registry.create_source(path, "app")
    registry.add_model(FakeModel(path))
    registry.paths = paths_class(registry.paths)
    HashCountingPath.hashes = 0
    for _ in range(2):
        assert registry.model_by_name("app").file is path
    assert HashCountingPath.hashes == hashes
