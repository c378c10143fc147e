"""What the record path learnt from one record (the library's switches and functions, the
logger's and the handlers' methods and attributes) is not trusted once any of it changed: a
change made between two records shows in the second."""

import logging
import logging.handlers
import os
import sys
import threading
import time
import types

import pytest

from support.log_records import RecordList, library_record, untimed
from tamberlox.keldro.foundation.logs import BufferedHandler, LogManager, log_manager


def fake_multiprocessing(monkeypatch):
    module = types.ModuleType("multiprocessing")
    module.current_process = lambda: types.SimpleNamespace(name="Worker")
    monkeypatch.setitem(sys.modules, "multiprocessing", module)


def renamed_thread(monkeypatch):
    monkeypatch.setattr(threading.current_thread(), "name", "renamed")


def fake_current_thread(monkeypatch):
    monkeypatch.setattr(threading, "current_thread", lambda: types.SimpleNamespace(name="fake"))


def fake_get_ident(monkeypatch):
    # threading knows the made-up ident as the running thread, so it makes no dummy thread.
    monkeypatch.setitem(threading._active, 4242, threading.current_thread())
    monkeypatch.setattr(threading, "get_ident", lambda: 4242)


@pytest.mark.parametrize(
    "change, check",
    [
        (lambda mp: mp.setattr(logging, "logThreads", False),
         lambda r: (r.thread, r.threadName) == (None, None)),
        (lambda mp: mp.setattr(logging, "logProcesses", 0), lambda r: r.process is None),
        (lambda mp: mp.setattr(logging, "logMultiprocessing", False),
         lambda r: r.processName is None),
        (fake_multiprocessing, lambda r: r.processName == "Worker"),
        (lambda mp: mp.setattr(os, "getpid", lambda: 4242), lambda r: r.process == 4242),
        (lambda mp: mp.delattr(os, "getpid"), lambda r: r.process is None),
        (fake_current_thread, lambda r: r.threadName == "fake"),
        (renamed_thread, lambda r: r.threadName == "renamed"),
        (lambda mp: mp.setattr(os.path, "basename", lambda path: "renamed.py"),
         lambda r: (r.filename, r.module) == ("renamed.py", "renamed")),
        (lambda mp: mp.setitem(logging._levelToName, logging.INFO, "NOTE"),
         lambda r: r.levelname == "NOTE"),
        (lambda mp: mp.setattr(logging, "_startTime", 1_000.0),
         lambda r: r.relativeCreated == (r.created - 1_000.0) * 1000),
        (lambda mp: mp.setattr(logging, "logThreads", types.SimpleNamespace()),
         lambda r: r.threadName == threading.current_thread().name),
        (lambda mp: mp.setattr(time, "time", lambda: 1_700_000_000.25),
         lambda r: r.created == 1_700_000_000.25),
        (lambda mp: mp.setattr(logging, "getLevelName", lambda level: "LEVEL"),
         lambda r: r.levelname == "LEVEL"),
        (lambda mp: mp.setattr(os.path, "splitext", lambda path: ("split", ".py")),
         lambda r: r.module == "split"),
        (fake_get_ident,
         lambda r: (r.thread, r.threadName) == (4242, threading.current_thread().name)),
    ],
)
def test_a_changed_library_shows_in_the_next_record(monkeypatch, records, change, check):
    # Without multiprocessing loaded, the first record is made from what was learnt.
    monkeypatch.delitem(sys.modules, "multiprocessing", raising=False)
    logger = log_manager.get_logger("between")
    made = []
    for step in (lambda: None, lambda: change(monkeypatch)):
        step()
        logger.info("logged")
        record = records[-1]
        made.append(record)
        assert untimed(record) == untimed(library_record(record))
        assert record.msecs == int((record.created - int(record.created)) * 1000) + 0.0
        assert record.relativeCreated == (record.created - logging._startTime) * 1000
    assert check(made[1])


class RecordingLock:
    def __init__(self, steps):
        self.steps = steps

    def acquire(self):
        self.steps.append("acquire")

    def release(self):
        self.steps.append("release")


def marking_emit(handler, record):
    record.marked = True
    handler.buffer.append(record)


class StepHandler(logging.Handler):
    def __init__(self, steps):
        super().__init__()
        self.steps = steps

    def emit(self, record):
        self.steps.append("parent " + record.msg)


def recording_locks(mp, manager, handler, steps):
    handler.acquire = lambda: steps.append("acquire")
    handler.release = lambda: steps.append("release")


def recording_find_caller(mp, manager, handler, steps):
    def find_caller(stack_info=False, stacklevel=1):
        steps.append("findCaller")
        return __file__, 1, "find_caller", None

    manager.logger.findCaller = find_caller


def parent_with_steps(manager, steps):
    parent = logging.Logger("parent")
    parent.addHandler(StepHandler(steps))
    manager.logger.parent = parent


def propagating_to_a_parent(mp, manager, handler, steps):
    parent_with_steps(manager, steps)
    manager.logger.propagate = True


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda mp, manager, handler, steps: handler.setLevel(logging.ERROR), ["first"]),
        (lambda mp, manager, handler, steps: handler.addFilter(lambda r: False), ["first"]),
        (lambda mp, manager, handler, steps: mp.setattr(
            logging.handlers.BufferingHandler, "emit", marking_emit), ["first", "second!"]),
        (lambda mp, manager, handler, steps: setattr(
            handler, "emit", lambda record: marking_emit(handler, record)), ["first", "second!"]),
        (lambda mp, manager, handler, steps: setattr(handler, "lock", RecordingLock(steps)),
         ["first", "second", "acquire", "release"]),
        (lambda mp, manager, handler, steps: setattr(handler, "buffer", []), ["second"]),
        (lambda mp, manager, handler, steps: setattr(handler, "capacity", 1), []),
        (lambda mp, manager, handler, steps: setattr(manager.logger, "disabled", True), ["first"]),
        (lambda mp, manager, handler, steps: manager.logger.addFilter(lambda r: False), ["first"]),
        (lambda mp, manager, handler, steps: setattr(
            manager.logger, "isEnabledFor", lambda level: False), ["first"]),
        (lambda mp, manager, handler, steps: mp.setattr(
            logging.Logger, "callHandlers", lambda self, record: None), ["first"]),
        (lambda mp, manager, handler, steps: setattr(manager.logger, "handlers", []), ["first"]),
        (lambda mp, manager, handler, steps: setattr(manager, "level", logging.WARNING),
         ["first"]),
        (lambda mp, manager, handler, steps: setattr(manager, "logger", logging.Logger("other")),
         ["first"]),
        (lambda mp, manager, handler, steps: setattr(
            handler, "handle", lambda record: steps.append("handle")), ["first", "handle"]),
        (lambda mp, manager, handler, steps: setattr(handler, "filter", lambda record: False),
         ["first"]),
        (recording_locks, ["first", "second", "acquire", "release"]),
        (lambda mp, manager, handler, steps: mp.setattr(
            logging.handlers.BufferingHandler, "shouldFlush",
            lambda self, record: steps.append("shouldFlush")), ["first", "second", "shouldFlush"]),
        (recording_find_caller, ["first", "second", "findCaller"]),
        (propagating_to_a_parent, ["first", "second", "parent second"]),
        (lambda mp, manager, handler, steps: parent_with_steps(manager, steps),
         ["first", "second"]),
    ],
)
def test_a_changed_logger_or_handler_shows_in_the_next_record(monkeypatch, change, expected):
    manager = LogManager()
    handler = logging.handlers.BufferingHandler(capacity=100)
    manager.logger.addHandler(handler)
    steps = []
    logger = manager.get_logger("between")
    logger.info("first")
    change(monkeypatch, manager, handler, steps)
    logger.info("second")
    seen = [r.msg + ("!" if getattr(r, "marked", False) else "") for r in handler.buffer]
    assert seen + steps == expected


def test_records_alternating_between_loggers_and_handlers_each_reach_their_own():
    managers = [LogManager() for _ in range(2)]
    handlers = [[RecordList() for _ in range(3)] for _ in managers]
    for manager, own in zip(managers, handlers):
        for handler in own:
            manager.logger.addHandler(handler)
    for round_ in range(3):
        for number, manager in enumerate(managers):
            manager.get_logger("alternating").info(f"{number}.{round_}")
    for number, own in enumerate(handlers):
        for handler in own:
            assert [r.msg for r in handler.records] == [f"{number}.{n}" for n in range(3)]


def test_a_forked_child_names_its_own_process(records):
    logger = log_manager.get_logger("forked")
    logger.info("parent")
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            child = records[-1] if logger.info("child") is None else None
            mine = child.msg == "child" and child.process == os.getpid() != records[0].process
            os.write(write, b"1" if mine else b"0")
        finally:
            os._exit(0)
    os.close(write)
    answer = os.read(read, 1)
    os.waitpid(pid, 0)
    os.close(read)
    assert records[0].process == os.getpid()
    assert answer == b"1"


def flushing_at_the_second(mp, handler, steps):
    handler.capacity = 2
    handler.flush = lambda: steps.append("flush")


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda mp, handler, steps: mp.setattr(
            BufferedHandler, "shouldFlush", lambda self, record: steps.append("shouldFlush")),
         ["first", "second", "shouldFlush"]),
        (flushing_at_the_second, ["first", "second", "flush"]),
    ],
)
def test_a_changed_buffered_handler_shows_in_the_next_record(monkeypatch, change, expected):
    manager = LogManager()
    handler = BufferedHandler()
    manager.logger.handlers = [handler]  # the only one, in place of the manager's own
    steps = []
    logger = manager.get_logger("between")
    logger.info("first")
    change(monkeypatch, handler, steps)
    logger.info("second")
    assert [r.msg for r in handler.buffer] + steps == expected
