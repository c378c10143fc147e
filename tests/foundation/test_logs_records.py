"""The records of the system's logger are the ones the logging library would make and hand on,
whether the record path runs in C++ or, once something replaced a piece of it, through Python."""

import gc
import inspect
import logging
import sys
import time
import types

import pytest

from support.log_records import RecordList
from tamberlox.keldro.foundation.logs import LogManager, log_manager

NOW = 1_700_000_123.4567


@pytest.fixture
def still_clock(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: NOW)


def library_record(logged):
    """The record Logger.makeRecord makes from the same caller, message and extra fields."""
    extra = {key: getattr(logged, key) for key in ("data", "tags", "markdown")}
    return logging.Logger.makeRecord(
        log_manager.logger, logged.name, logged.levelno, logged.pathname, logged.lineno,
        logged.msg, (), None, logged.funcName, extra, None,
    )


def test_record_is_the_one_the_library_makes(still_clock, records):
    logger = log_manager.get_logger("tamberlox.keldro.foundation.records")
    line = inspect.currentframe().f_lineno + 1
    logger.info("made", data={"a": 1}, tags=["t"])
    (logged,) = records
    assert type(logged) is logging.LogRecord
    assert (logged.pathname, logged.lineno, logged.funcName) == (
        __file__, line, "test_record_is_the_one_the_library_makes")
    assert list(vars(logged).items()) == list(vars(library_record(logged)).items())


class TaggedRecord(logging.LogRecord):
    pass


class QuietLogger(logging.Logger):
    def isEnabledFor(self, level):
        return level >= logging.ERROR


class MarkingHandler(logging.handlers.BufferingHandler):
    def emit(self, record):
        record.marked = True
        super().emit(record)


def replace_factory(monkeypatch):
    monkeypatch.setattr(logging, "_logRecordFactory", TaggedRecord)


def replace_field(monkeypatch):
    monkeypatch.setattr(logging.LogRecord, "levelname", property(lambda self: "SHOUTED",
                                                                 lambda self, value: None),
                        raising=False)


def replace_make_record(monkeypatch):
    def make_record(*args, **kwargs):
        record = logging.Logger.makeRecord(manager.logger, *args, **kwargs)
        record.made_by = "instance"
        return record

    manager = LogManager()
    monkeypatch.setattr(manager.logger, "makeRecord", make_record, raising=False)
    return manager


def replace_logger_class(monkeypatch):
    manager = LogManager()
    monkeypatch.setattr(manager.logger, "__class__", type("Quiet", (QuietLogger,), {}))
    return manager


def add_filter(monkeypatch):
    manager = LogManager()
    manager.logger.addFilter(lambda record: record.msg != "dropped")
    return manager


@pytest.mark.parametrize(
    "replace, check",
    [
        (replace_factory, lambda logged: [type(r) for r in logged] == [TaggedRecord] * 2),
        (replace_field, lambda logged: [r.levelname for r in logged] == ["SHOUTED"] * 2),
        (replace_make_record, lambda logged: [r.made_by for r in logged] == ["instance"] * 2),
        (replace_logger_class, lambda logged: logged == []),
        (add_filter, lambda logged: [r.msg for r in logged] == ["kept"]),
    ],
)
def test_a_replaced_piece_of_the_record_path_is_used(monkeypatch, replace, check):
    manager = replace(monkeypatch) or log_manager
    handler = RecordList()
    manager.logger.addHandler(handler)
    try:
        logger = manager.get_logger("replaced")
        logger.info("kept")
        logger.info("dropped")
    finally:
        manager.logger.removeHandler(handler)
    assert check(handler.records)


def test_a_replaced_emit_of_a_buffering_handler_is_used():
    manager = LogManager()
    handler = MarkingHandler(capacity=100)
    manager.logger.addHandler(handler)
    manager.get_logger("marked").info("one")
    assert [(r.msg, r.marked) for r in handler.buffer] == [("one", True)]


def test_a_manager_with_its_own_log_gets_the_facade_call():
    calls = []

    class RecordingManager(LogManager):
        def log(self, name, level, msg, **options):
            calls.append((name, level, msg, options))

    manager = RecordingManager()
    manager.get_logger("own").info("text", data={"a": 1})
    assert calls == [("own", logging.INFO, "text", {"data": {"a": 1}, "markdown": None, "tags": None})]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda logger: logger.info(), TypeError),
        (lambda logger: logger.info("x", colour="red"), TypeError),
        (lambda logger: logger.info("x", msg="y"), TypeError),
        (lambda logger: logger.warning("x", None, None, False, None, None, None), TypeError),
    ],
)
def test_calls_of_other_shapes_raise_as_before(call, error):
    with pytest.raises(error, match="incompatible function arguments"):
        call(log_manager.get_logger("shapes"))


def untimed(record):
    return [(key, value) for key, value in vars(record).items()
            if key not in ("created", "msecs", "relativeCreated")]


def reread_during_collections(logger):
    """A collector callback that, at each collection, rebinds the level names to an equal copy
    and logs a record while a multiprocessing module is loaded, which makes that record read the
    library afresh. Nothing a record shows changes, so a record that a collection interrupted is
    still the one the library makes."""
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
    callback = reread_during_collections(logger)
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
