"""A small real stand-in for the Core as the file watcher reads it, hooks that record their
calls, and a helper that waits for an outcome with a generous bound."""

import threading
import time
from pathlib import Path

from tamberlox.keldro.config import BaseConfig
from tamberlox.keldro.core.file_watcher import FileWatcherHooks

GENEROUS = 30.0


def wait_until(predicate, timeout=GENEROUS):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("the outcome did not come")
        time.sleep(0.01)


class ModelTable:
    """The Core's registry of module models: the models of the loaded files, by path."""

    def __init__(self):
        self.models = {}

    def add(self, model):
        self.models[Path(model.file).absolute()] = model

    def has_model(self, path):
        return Path(path) in self.models

    def get_model(self, path):
        return self.models[Path(path)]


class StandInCore:
    def __init__(self, root, watched=(), ignored=(), extensions=()):
        self.root = Path(root)
        self.module_info = ModelTable()
        config = BaseConfig()
        config.watched_paths = list(watched)
        config.ignored_paths = list(ignored)
        config.watched_extensions = list(extensions)
        self.config = config


class RecordingHooks:
    """The four callbacks; each call is kept as (hook name, path)."""

    NAMES = ("on_modified", "on_other_file_modified", "on_not_loaded_modified", "on_deleted")

    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()

    def record(self, name):
        def hook(path):
            with self.lock:
                self.calls.append((name, Path(path)))
        return hook

    def hooks(self):
        return FileWatcherHooks(**{name: self.record(name) for name in self.NAMES})

    def seen(self, name, path):
        return (name, Path(path)) in list(self.calls)

    def for_path(self, path):
        return [name for name, seen in list(self.calls) if seen == Path(path)]
