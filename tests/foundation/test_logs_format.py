"""The console line of a record."""

import logging
import pprint
import time

import pytest

from tamberlox.keldro.foundation.logs import CoreFormatter

NOW = 1_700_000_000.0


@pytest.fixture
def formatter(monkeypatch):
    """A formatter 12.3456 seconds after start, with the clock held still."""
    monkeypatch.setattr(time, "time", lambda: NOW)
    monkeypatch.setattr(CoreFormatter, "start_time", NOW - 12.3456)
    return CoreFormatter()


def record(levelname="INFO", name="core", msg="Starting", **extra):
    return logging.makeLogRecord(dict(levelname=levelname, name=name, msg=msg, **extra))


@pytest.mark.parametrize(
    "fields, line",
    [
        (dict(tags=[], data={}), "[INFO][core][]:(12.3456)Starting"),
        (dict(tags=["a", "b"], data={}), "[INFO][core][a|b]:(12.3456)Starting"),
        (dict(tags=["only"]), "[INFO][core][only]:(12.3456)Starting"),
        (dict(), "[INFO][core]:(12.3456)Starting"),
        (dict(levelname="MSG", name="core.core", tags=[]), "[MSG][core.core][]:(12.3456)Starting"),
        (dict(tags=[], data={"a": 1}), "[INFO][core][]:(12.3456)Starting\n{'a': 1}"),
    ],
)
def test_console_line(formatter, fields, line):
    assert formatter.format(record(**fields)) == line


def test_data_is_pretty_printed_after_the_first_line(formatter):
    data = {f"key_{i}": list(range(i)) for i in range(8)}
    text = formatter.format(record(tags=[], data=data))
    first, rest = text.split("\n", 1)
    assert first == "[INFO][core][]:(12.3456)Starting"
    assert rest == pprint.pformat(data)
    assert "\n" in rest


def test_elapsed_time_keeps_four_decimals(monkeypatch, formatter):
    monkeypatch.setattr(CoreFormatter, "start_time", NOW - 3)
    assert formatter.format(record(tags=[])) == "[INFO][core][]:(3.0000)Starting"


def test_start_time_is_the_load_time_of_the_module():
    assert isinstance(CoreFormatter.start_time, float)
    assert CoreFormatter.start_time <= time.time()
    assert isinstance(CoreFormatter(), logging.Formatter)
