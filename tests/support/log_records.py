"""Helpers for tests of the system's logger: a handler that keeps the records it receives, a
telemetry run that keeps the events it is sent, the logging library's own record for a logged
one, and fixtures that keep one test's log deliveries out of another's.

A fixture here is used by importing it into the test module."""

import logging
import threading
from types import SimpleNamespace

import pytest

from tamberlox.keldro.foundation.logs import LogManager, log_manager
from tamberlox.keldro.utils.hook_names import hook_namespace

CORE = "__kv_core__"


class RecordList(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)


class RecordingRun:
    """A telemetry run that keeps what it is sent."""

    def __init__(self):
        self.events = []

    def send_event(self, event):
        self.events.append(event)

    @property
    def batches(self):
        return [event.records for event in self.events]


TIMES = ("created", "msecs", "relativeCreated")
# What a handler that formats a record adds to it (a logging integration of the crash reporter,
# once set up, formats every record it sees).
FORMATTED = ("message", "asctime")


def library_record(logged):
    """The record Logger.makeRecord makes from the same caller, message and extra fields."""
    extra = {key: getattr(logged, key) for key in ("data", "tags", "markdown")}
    return logging.Logger.makeRecord(
        log_manager.logger, logged.name, logged.levelno, logged.pathname, logged.lineno,
        logged.msg, (), None, logged.funcName, extra, None,
    )


def made_fields(record):
    """The fields the record was made with, in order: none that formatting added."""
    return [(key, value) for key, value in vars(record).items() if key not in FORMATTED]


def untimed(record):
    """The fields the record was made with, in order, without the times."""
    return [(key, value) for key, value in made_fields(record) if key not in TIMES]


@pytest.fixture
def new_manager():
    """Makes LogManagers for the test. A timed flush of theirs still pending when the test ends is
    cancelled, so that it cannot deliver into a later test's run."""
    made = []

    def make():
        manager = LogManager()
        made.append(manager)
        return manager

    yield make
    for manager in made:
        timer = manager.flush_thread
        if isinstance(timer, threading.Timer):
            timer.cancel()
            timer.join()


def install_core(core):
    """Installs `core` (or none) as the running Core; returns what was there."""
    previous = getattr(hook_namespace, CORE, None)
    hook_namespace.install(CORE, core)
    return previous


@pytest.fixture
def hold_system_delivery(monkeypatch):
    """The system manager's records stay in its buffer for the test: while a test's fake Core is
    ready, none of the system's flushes (its pending timed flush among them) hands the records
    that other tests logged to the test's run."""
    monkeypatch.setattr(log_manager.buffered_handler, "flush", lambda: None)


@pytest.fixture
def run(hold_system_delivery):
    """A ready fake Core whose telemetry run records the events it is given."""
    recording = RecordingRun()
    previous = install_core(SimpleNamespace(telemetry=SimpleNamespace(run=recording)))
    yield recording
    install_core(previous)
