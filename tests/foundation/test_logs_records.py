"""The records of the system's logger are the ones the logging library makes: field for field and
in the library's order, with whatever the program replaced in the library (the record factory,
the clock, the switches, threading) seen in the very next record."""

import _thread
import gc
import inspect
import logging
import os
import sys
import threading
import time
import types

import pytest

from support.log_records import (  # noqa: F401 (fixture)
    RecordList,
    library_record,
    made_fields,
    new_manager,
    untimed,
)
from tamberlox.keldro.foundation.logs import log_manager

NOW = 1_700_000_123.4567


@pytest.fixture
def still_clock(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: NOW)


def test_record_is_the_one_the_library_makes(still_clock, records):
    logger = log_manager.get_logger("tamberlox.keldro.foundation.records")
    line = inspect.currentframe().f_lineno + 1
    logger.info("made", data={"a": 1}, tags=["t"])
    (logged,) = records
    assert type(logged) is logging.LogRecord
    assert (logged.pathname, logged.lineno, logged.funcName) == (
        __file__, line, "test_record_is_the_one_the_library_makes")
    assert made_fields(logged) == made_fields(library_record(logged))


class TaggedRecord(logging.LogRecord):
    pass


class QuietLogger(logging.Logger):
    def isEnabledFor(self, level):
        return level >= logging.ERROR


def replace_factory(monkeypatch, new_manager):
    monkeypatch.setattr(logging, "_logRecordFactory", TaggedRecord)


def replace_field(monkeypatch, new_manager):
    monkeypatch.setattr(logging.LogRecord, "levelname", property(lambda self: "SHOUTED",
                                                                 lambda self, value: None),
                        raising=False)


def replace_make_record(monkeypatch, new_manager):
    def make_record(*args, **kwargs):
        record = logging.Logger.makeRecord(manager.logger, *args, **kwargs)
        record.made_by = "instance"
        return record

    manager = new_manager()
    monkeypatch.setattr(manager.logger, "makeRecord", make_record, raising=False)
    return manager


def replace_logger_class(monkeypatch, new_manager):
    manager = new_manager()
    monkeypatch.setattr(manager.logger, "__class__", type("Quiet", (QuietLogger,), {}))
    return manager


def add_filter(monkeypatch, new_manager):
    manager = new_manager()
    manager.logger.addFilter(lambda record: record.msg != "dropped")
    return manager


@pytest.mark.parametrize(
    "replace, check",
    [
        (replace_factory, lambda logged: [type(r) for r in logged] == [TaggedRecord] * 2),
        (replace_field, lambda logged: [r.levelname for r in logged] == ["SHOUTED"] * 2),
        (replace_make_record, lambda logged: [r.made_by for r in logged] == ["instance"] * 2),
        (replace_logger_class, lambda logged: logged == []),
        (add_filter, lambda logged: [r.msg for r in logged] == ["logged"]),
    ],
)
def test_a_replaced_piece_of_the_record_path_is_used(monkeypatch, new_manager, replace, check):
    manager = replace(monkeypatch, new_manager) or log_manager
    handler = RecordList()
    manager.logger.addHandler(handler)
    try:
        logger = manager.get_logger("replaced")
        logger.info("logged")
        logger.info("dropped")
    finally:
        manager.logger.removeHandler(handler)
    assert check(handler.records)


first = log_manager.get_logger("tamberlox.keldro.foundation.records_first")
second = log_manager.get_logger("records second")


def info_from_here(logger):
    logger.info("from here")


def warning_from_here(logger):
    logger.warning("warned")


def info_from_compiled_file(logger):
    namespace = {}
    exec(compile("def elsewhere(logger):\n    logger.info('elsewhere')\n", "<records>", "exec"),
         namespace)
    namespace["elsewhere"](logger)


# The level, function and file of each call's record.
CALLERS = {
    info_from_here: ("INFO", "info_from_here", __file__),
    warning_from_here: ("WARNING", "warning_from_here", __file__),
    info_from_compiled_file: ("INFO", "elsewhere", "<records>"),
}


@pytest.mark.parametrize(
    "calls",
    [
        [(info_from_here, first), (info_from_here, second), (info_from_here, first)],
        [(info_from_here, first), (warning_from_here, first), (info_from_here, first)],
        [(info_from_here, first), (info_from_compiled_file, first), (info_from_here, first)],
        [(info_from_compiled_file, second), (warning_from_here, first),
         (info_from_compiled_file, second)],
    ],
    ids=["names", "levels", "files", "all"],
)
def test_records_from_alternating_sources_are_the_library_records(records, calls):
    for call, logger in calls:
        call(logger)
    assert len(records) == len(calls)
    for logged, (call, logger) in zip(records, calls):
        source = (logged.levelname, logged.funcName, logged.pathname)
        assert (logged.name, source) == (logger.name, CALLERS[call])
        assert untimed(logged) == untimed(library_record(logged))


def fake_multiprocessing(monkeypatch):
    module = types.ModuleType("multiprocessing")
    module.current_process = lambda: types.SimpleNamespace(name="Worker")
    monkeypatch.setitem(sys.modules, "multiprocessing", module)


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


def as_loaded(monkeypatch):
    pass


def replaced_clock(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: NOW)


def field_on_the_class(monkeypatch):
    monkeypatch.setattr(logging.LogRecord, "exc_text", property(
        lambda self: self.__dict__.get("exc_text"),
        lambda self, value: self.__dict__.__setitem__("exc_text", value)), raising=False)


@pytest.mark.parametrize("library", [as_loaded, replaced_clock, field_on_the_class])
def test_every_record_has_its_own_dict_in_the_library_order(monkeypatch, records, library):
    library(monkeypatch)
    logger = log_manager.get_logger("own_dicts")
    logger.info("first", data={"n": 1}, tags=["a"])
    (first,) = records
    before = untimed(first)
    vars(first)["msg"] = "changed"
    logger.info("second", data={"n": 2})
    second = records[1]
    assert vars(first) is not vars(second)
    assert untimed(second) == untimed(library_record(second))
    assert (second.msg, second.data, second.tags, second.args) == ("second", {"n": 2}, [], ())
    vars(first)["msg"] = "first"
    assert untimed(first) == before == untimed(library_record(first))


def log_again_during_collections(logger):
    """A collector callback that, at each collection, rebinds the level names to an equal copy
    and logs a record while a multiprocessing module is loaded. Nothing a record shows changes,
    so a record that a collection interrupted is still the one the library makes."""
    running = []

    def during_collection(phase, info):
        if phase != "start" or running:
            return
        running.append(phase)
        try:
            logging._levelToName = dict(logging._levelToName)
            sys.modules["multiprocessing"] = types.ModuleType("multiprocessing")
            logger.info("inner")
            del sys.modules["multiprocessing"]
        finally:
            running.clear()

    return during_collection


def test_a_record_interrupted_by_code_that_logs_is_the_one_the_library_makes(monkeypatch, records):
    monkeypatch.delitem(sys.modules, "multiprocessing", raising=False)
    monkeypatch.setattr(logging, "_levelToName", dict(logging._levelToName))
    logger = log_manager.get_logger("interrupted")
    callback = log_again_during_collections(logger)
    threshold = gc.get_threshold()
    # A collection at nearly every allocation: some start while a record is being made.
    gc.set_threshold(1)
    gc.callbacks.append(callback)
    try:
        for number in range(40):
            logger.info(f"outer {number}")
    finally:
        gc.callbacks.remove(callback)
        gc.set_threshold(*threshold)
    outer = [r for r in records if r.msg.startswith("outer")]
    assert len(outer) == 40 and len(records) > len(outer)
    for record in outer:
        assert untimed(record) == untimed(library_record(record))


# ---- the thread a record names --------------------------------------------------------------

def log_on_thread(start_thread):
    """Logs one record on a thread that `start_thread(target)` starts, and waits for it."""
    logger = log_manager.get_logger("tamberlox.keldro.foundation.threads")
    done = threading.Event()

    def target():
        logger.info("from a thread")
        done.set()

    start_thread(target)
    assert done.wait(30)


class RenamedThread(threading.Thread):
    @property
    def name(self):
        return "renamed by its class"


def started(thread):
    thread.start()
    return thread


@pytest.mark.parametrize(
    "start_thread, expected",
    [
        (lambda target: started(threading.Thread(target=target, name="worker-a")), "worker-a"),
        (lambda target: started(RenamedThread(target=target, name="worker-b")),
         "renamed by its class"),
        (lambda target: _thread.start_new_thread(target, ()), "Dummy-"),
    ],
    ids=["named", "subclass-property", "unknown-to-threading"],
)
def test_record_names_the_thread_as_the_library_would(records, start_thread, expected):
    log_on_thread(start_thread)
    (logged,) = records
    assert logged.threadName.startswith(expected)


def rename_thread(monkeypatch, finalizers):
    monkeypatch.setattr(threading.current_thread(), "name", "renamed")


def replace_thread_dict(monkeypatch, finalizers):
    thread = threading.current_thread()
    own = thread.__dict__
    thread.__dict__ = dict(own, _name="own dict replaced")
    finalizers.append(lambda: setattr(thread, "__dict__", own))


def stand_in_under_the_ident(monkeypatch, finalizers):
    stand_in = threading.Thread(name="stand-in")
    monkeypatch.setitem(threading._active, threading.get_ident(), stand_in)


def copied_active_table(monkeypatch, finalizers):
    table = dict(threading._active)
    table[threading.get_ident()] = threading.Thread(name="in the copy")
    monkeypatch.setattr(threading, "_active", table)


def emptied_active_table(monkeypatch, finalizers):
    # threading then takes the thread for one it did not start and names a dummy for it.
    monkeypatch.setattr(threading, "_active", {})


def class_wide_name(monkeypatch, finalizers):
    monkeypatch.setattr(threading.Thread, "name", property(lambda self: "class-wide"))


def swap_getter_code(monkeypatch, finalizers):
    getter = threading.Thread.name.fget
    monkeypatch.setattr(getter, "__code__", (lambda self: "swapped getter").__code__)


def getter_given_in_place(monkeypatch, finalizers):
    name = threading.Thread.name
    own = (name.fget, name.fset, name.fdel, name.__doc__)
    name.__init__(lambda self: "getter given in place", name.fset)
    finalizers.append(lambda: name.__init__(*own))


def replaced_get_ident(monkeypatch, finalizers):
    monkeypatch.setitem(threading._active, 4242, threading.Thread(name="under 4242"))
    monkeypatch.setattr(threading, "get_ident", lambda: 4242)


def replaced_current_thread(monkeypatch, finalizers):
    fake = types.SimpleNamespace(name="fake current thread")
    monkeypatch.setattr(threading, "current_thread", lambda: fake)


@pytest.mark.parametrize(
    "change",
    [rename_thread, replace_thread_dict, stand_in_under_the_ident, copied_active_table,
     emptied_active_table, class_wide_name, swap_getter_code, getter_given_in_place,
     replaced_get_ident, replaced_current_thread],
)
def test_a_change_between_records_renames_the_next_record(monkeypatch, records, change):
    logger = log_manager.get_logger("tamberlox.keldro.foundation.thread_names")
    finalizers = []
    try:
        logger.info("before")
        logger.info("again")
        change(monkeypatch, finalizers)
        expected = threading.current_thread().name
        logger.info("after")
    finally:
        for undo in reversed(finalizers):
            undo()
        monkeypatch.undo()
    logger.info("restored")
    own = threading.current_thread().name
    assert [logged.threadName for logged in records] == [own, own, expected, own]
    assert expected != own
