"""Each record's dict is its own, with the library's keys in the library's order, however the
record was made: straight from the library's names, with a replaced clock (the names read afresh),
or with a field the class itself defines (every field set through the attribute protocol). The
handlers read a record's level as plain attribute lookup does, from the class where it has one."""

import logging
import time

import pytest

from support.log_records import RecordList, library_record, untimed
from tamberlox.keldro.foundation.logs import LogManager, log_manager

NOW = 1_700_000_123.4567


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


def level_on_the_class(monkeypatch):
    monkeypatch.setattr(logging.LogRecord, "levelno", property(
        lambda self: logging.CRITICAL, lambda self, value: None), raising=False)


@pytest.mark.parametrize("library, reached", [(as_loaded, []), (level_on_the_class, ["info"])])
def test_a_handler_compares_the_level_plain_lookup_finds(monkeypatch, library, reached):
    library(monkeypatch)
    manager = LogManager()
    handler = RecordList()
    handler.setLevel(logging.ERROR)
    manager.logger.addHandler(handler)
    manager.get_logger("levels").info("info")
    assert [record.msg for record in handler.records] == reached
