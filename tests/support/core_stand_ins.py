"""A real `Core` whose services are small stand-ins that record what the Core asks of them.

The Core is made without its construction step (which creates every real service and starts
threads), so the tests drive its handlers and console operations alone. Every stand-in appends
(name, arguments) to one shared `calls` list, so a test can check the order across services."""

import sys
import types
from dataclasses import dataclass, field
from pathlib import Path

from tamberlox.keldro.core.core import Core
from tamberlox.keldro.config import BaseConfig

IDE_LINK = "tamberlox.keldro.ide.ide_link"
TELEMETRY = "tamberlox.keldro.telemetry.telemetry"


class Calls(list):
    def names(self):
        return [name for name, _ in self]

    def of(self, name):
        return [arguments for called, arguments in self if called == name]


class Recorder:
    """Records every call of the listed methods; `fail` maps a method to the exception it raises
    and `results` to what it returns."""

    def __init__(self, calls, prefix, methods, results=None):
        self._calls = calls
        self._prefix = prefix
        self.fail = {}
        self.results = dict(results or {})
        for method in methods:
            setattr(self, method, self._recording(method))

    def _recording(self, method):
        def call(*args, **kwargs):
            self._calls.append((f"{self._prefix}.{method}", (args, kwargs)))
            if method in self.fail:
                raise self.fail[method]
            result = self.results.get(method)
            return result(*args, **kwargs) if callable(result) else result

        return call


class Source:
    def __init__(self, calls, processed=False):
        self.calls = calls
        self.processed = processed

    def process(self):
        self.calls.append(("source.process", ((), {})))
        self.processed = True


@dataclass
class Symbol:
    full_name: str


class ModuleInfo:
    """The source registry's lookups for one loaded module."""

    def __init__(self, calls, path, full_name="app.mod"):
        self.calls = calls
        self.path = Path(path)
        self.source = Source(calls)
        self.symbol = Symbol(full_name)

    def get_source(self, path):
        if Path(path) != self.path:
            raise RuntimeError(f"Could not get src for path {path}")
        return self.source

    def has_model(self, path):
        return Path(path) == self.path

    def get_model(self, path):
        if Path(path) != self.path:
            raise RuntimeError(f"Could not get module symbol for path {path}")
        return self.symbol


class Action:
    """A reload action as the handlers see it: a text form, a public view and a rollback."""

    def __init__(self, name, calls=None):
        self.name = name
        self.calls = calls

    def __str__(self):
        return self.describe()

    def describe(self, sanitize=False):
        return f"Update {self.name}"

    def to_public(self):
        return ("public", self.name)

    def rollback(self):
        self.calls.append(("rollback", self.name))


class Coordinator:
    """The reload coordinator's request cycle: a new history per request, emptied again once
    the request succeeds; rollback undoes the history newest first and empties it."""

    def __init__(self, calls):
        self.calls = calls
        self.history = []
        self.next_actions = []
        self.fail = None

    def clear(self):
        self.calls.append(("coordinator.clear", ((), {})))
        self.history = []

    def reload(self, path):
        self.calls.append(("coordinator.reload", ((path,), {})))
        self.history = []
        self.history.extend(self.next_actions)
        if self.fail is not None:
            raise self.fail
        done, self.history = self.history, []
        return done

    def rollback(self):
        self.calls.append(("coordinator.rollback", ((), {})))
        for action in reversed(self.history):
            action.rollback()
        self.history = []


class Config(BaseConfig):
    def __init__(self, calls):
        super().__init__()
        self.calls = calls
        self.fail = {}

    def _hook(self, name, *args):
        self.calls.append((f"config.{name}", (args, {})))
        if name in self.fail:
            raise self.fail[name]

    def on_start(self, argv):
        self._hook("on_start", argv)

    def before_reload(self, path):
        self._hook("before_reload", path)

    def after_reload(self, path, actions):
        self._hook("after_reload", path, actions)


@dataclass
class Event:
    kind: str
    args: tuple
    kwargs: dict = field(default_factory=dict)


def event_class(kind):
    def make(*args, **kwargs):
        return Event(kind, args, kwargs)

    return make


class Run:
    def __init__(self):
        self.events = []

    def send_event(self, event):
        self.events.append(event)


def stand_in_modules(monkeypatch):
    """The IDE event and the usage events the handlers build, as recording stand-ins."""
    ide_link = types.ModuleType(IDE_LINK)
    ide_link.UserErrorEvent = event_class("UserErrorEvent")
    monkeypatch.setitem(sys.modules, IDE_LINK, ide_link)
    telemetry = sys.modules.get(TELEMETRY) or __import__(TELEMETRY, fromlist=["_"])
    for name in ("ReloadTelemetryEvent", "UserErrorTelemetryEvent"):
        monkeypatch.setattr(telemetry, name, event_class(name), raising=False)


def bare_core(path, calls=None, verbose=False):
    """A Core with recording services for the module file `path`."""
    calls = Calls() if calls is None else calls
    core = object.__new__(Core)
    vars(core).update(
        calls=calls,
        reload_coordinator=Coordinator(calls),
        frame_reloader=None,
        module_info=ModuleInfo(calls, path),
        integration_registry=Recorder(
            calls,
            "integrations",
            ["on_before_reload", "on_after_reload", "on_other_file_modified", "on_exception"],
        ),
        ide_client=Recorder(calls, "ide", ["send"]),
        telemetry=types.SimpleNamespace(run=Run()),
        user_config=Config(calls),
        config_holder=types.SimpleNamespace(verbose=verbose),
    )
    return core
