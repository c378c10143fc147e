"""The base of the developer's configuration class."""

import pathlib
import typing

from tamberlox.keldro.config import BaseConfig


def test_plain_config_defaults_and_hooks():
    config = BaseConfig()
    assert config.watched_paths == [] and config.ignored_paths == []
    assert config.watched_extensions == []
    assert config.verbose is None
    assert config.on_start(["tamberlox", "run", "app.py"]) is None
    assert config.before_reload(pathlib.Path("app.py")) is None
    assert config.after_reload(path=pathlib.Path("app.py"), actions=[]) is None


def test_is_a_plain_class_with_annotated_class_fields():
    assert BaseConfig.__bases__ == (object,)
    assert not hasattr(BaseConfig, "__dataclass_fields__")
    assert BaseConfig.__module__ == "tamberlox.keldro.config"
    assert BaseConfig.__annotations__ == {
        "watched_paths": typing.List[pathlib.Path],
        "ignored_paths": typing.List[pathlib.Path],
        "watched_extensions": typing.List[str],
        "verbose": typing.Optional[bool],
    }


def test_default_lists_are_distinct_objects_owned_by_the_class():
    lists = [BaseConfig.watched_paths, BaseConfig.ignored_paths, BaseConfig.watched_extensions]
    assert len({id(value) for value in lists}) == 3
    assert BaseConfig().watched_paths is BaseConfig.watched_paths


def test_subclass_override_keeps_the_shared_lists(monkeypatch):
    class Config(BaseConfig):
        verbose = False

    first, second = Config(), Config()
    assert first.verbose is False and BaseConfig.verbose is None
    assert first.ignored_paths is BaseConfig.ignored_paths
    monkeypatch.setattr(BaseConfig, "watched_paths", [])
    first.watched_paths.append(pathlib.Path("/src"))
    assert second.watched_paths == [pathlib.Path("/src")]
    assert BaseConfig().watched_paths == [pathlib.Path("/src")]


def test_subclass_hooks_override_the_empty_ones():
    seen = []

    class Config(BaseConfig):
        watched_extensions = [".html"]

        def after_reload(self, path, actions):
            seen.append((path, actions))

    config = Config()
    config.after_reload(pathlib.Path("a.py"), [])
    config.on_start(["x"])
    assert seen == [(pathlib.Path("a.py"), [])]
    assert config.watched_extensions == [".html"]
    assert BaseConfig.watched_extensions == []


def test_hooks_take_their_arguments_by_name():
    config = BaseConfig()
    config.on_start(argv=[])
    config.before_reload(path=pathlib.Path("a.py"))
