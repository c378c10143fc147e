"""The buffered handler asks the Core handle whether a Core is ready before each delivery. The
system's own handle is answered without a call; a replaced readiness is asked as Python asks it."""

import logging
from types import SimpleNamespace

import pytest

from support.log_records import RecordingRun
from tamberlox.keldro.core import core_handle as core_handle_module
from tamberlox.keldro.core.core_handle import CoreHandle, core_handle
from tamberlox.keldro.foundation.logs import BufferedHandler
from tamberlox.keldro.telemetry import telemetry
from tamberlox.keldro.utils.hook_names import hook_namespace

CORE = "__kv_core__"


@pytest.fixture(autouse=True)
def recorded_events(monkeypatch):
    monkeypatch.setattr(telemetry, "LogTelemetryEvent", lambda records: list(records), raising=False)


@pytest.fixture
def core_entry():
    """Sets the namespace entry for the test; the entry is removed afterwards."""
    previous = getattr(hook_namespace, CORE, None)

    def install(value):
        hook_namespace.install(CORE, value)

    yield install
    hook_namespace.install(CORE, previous)


def a_core():
    return SimpleNamespace(telemetry=SimpleNamespace(run=RecordingRun()))


def make_record(msg="w"):
    record = logging.makeLogRecord(dict(msg=msg, levelno=logging.WARNING, levelname="WARNING"))
    record.data, record.tags, record.markdown = {}, [], []
    return record


class FalsyCore(SimpleNamespace):
    def __bool__(self):
        return False


@pytest.mark.parametrize(
    "entry, kept",
    [(None, 1), (FalsyCore(telemetry=None), 1), ("make", 0)],
    ids=["none", "falsy entry", "core"],
)
def test_own_handle_follows_the_namespace(core_entry, entry, kept):
    core = a_core() if entry == "make" else entry
    core_entry(core)
    handler = BufferedHandler()
    record = make_record()
    handler.handle(record)
    assert len(handler.buffer) == kept
    assert bool(core_handle.is_ready) is (kept == 0)
    if kept == 0:
        assert core.telemetry.run.events == [[record]]


def test_missing_entry_is_no_core():
    previous = getattr(hook_namespace, CORE, None)
    if hasattr(hook_namespace, CORE):
        delattr(hook_namespace, CORE)
    try:
        handler = BufferedHandler()
        handler.handle(make_record())
        assert len(handler.buffer) == 1
    finally:
        hook_namespace.install(CORE, previous)


def test_replaced_is_ready_property_is_asked(monkeypatch, core_entry):
    core = a_core()
    core_entry(core)
    asked = []

    def never_ready(self):
        asked.append(self)
        return lambda: False

    monkeypatch.setattr(CoreHandle, "is_ready", property(never_ready))
    handler = BufferedHandler()
    handler.handle(make_record())
    assert asked == [core_handle]
    assert len(handler.buffer) == 1 and core.telemetry.run.events == []


def test_replaced_readiness_call_is_asked(monkeypatch, core_entry):
    core_entry(None)
    readiness_class = type(core_handle.is_ready)
    calls = []

    def always_ready(self):
        calls.append(self)
        return True

    monkeypatch.setattr(readiness_class, "__call__", always_ready)
    core = a_core()
    monkeypatch.setattr(core_handle_module.CoreHandle, "core", property(lambda self: core))
    handler = BufferedHandler()
    record = make_record()
    handler.handle(record)
    assert calls == [core_handle.is_ready]
    assert core.telemetry.run.events == [[record]] and handler.buffer == []


def test_a_handle_of_a_subclass_is_asked(monkeypatch, core_entry):
    core_entry(None)

    class AlwaysReady(CoreHandle):
        @property
        def is_ready(self):
            return lambda: True

        @property
        def core(self):
            return ready_core

    ready_core = a_core()
    monkeypatch.setattr(core_handle_module, "core_handle", AlwaysReady())
    handler = BufferedHandler()
    record = make_record()
    handler.handle(record)
    assert ready_core.telemetry.run.events == [[record]]
