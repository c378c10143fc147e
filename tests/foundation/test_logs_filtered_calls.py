"""A facade call that the manager's level drops is answered from what was read on the facade and
its manager before; any change to either shows in the very next call."""

import logging

import pytest

from support.log_records import RecordList
from tamberlox.keldro.foundation.logs import LogManager


class RecordingManager:
    """A stand-in manager that keeps every call it gets."""

    level = logging.CRITICAL

    def __init__(self):
        self.calls = []

    def log(self, name, level, msg, **_):
        self.calls.append((name, level, msg))


@pytest.fixture
def quiet():
    """A facade of a manager at WARNING whose logger keeps its records."""
    manager = LogManager()
    manager.set_level(logging.WARNING)
    handler = RecordList()
    manager.logger.addHandler(handler)
    return manager.get_logger("quiet"), handler.records


def lowered_by_set_level(facade):
    facade.manager.set_level(logging.DEBUG)
    return None


def lowered_by_assignment(facade):
    facade.manager.logger.setLevel(5)
    facade.manager.level = 5
    return None


def renamed_and_lowered(facade):
    facade.name = "renamed"
    lowered_by_set_level(facade)
    return None


def manager_replaced(facade):
    facade.manager = RecordingManager()
    return facade.manager


CHANGES = [lowered_by_set_level, lowered_by_assignment, renamed_and_lowered, manager_replaced]


@pytest.mark.parametrize("change", CHANGES)
def test_a_change_after_a_dropped_call_shows_in_the_next_call(quiet, change):
    facade, records = quiet
    for _ in range(3):
        facade.debug("dropped")
    replacement = change(facade)
    facade.debug("kept")
    if replacement is not None:
        assert replacement.calls == [("quiet", logging.DEBUG, "kept")]
        assert records == []
    else:
        assert [(r.name, r.msg) for r in records] == [(facade.name, "kept")]


def test_a_raised_level_drops_the_next_call(quiet):
    facade, records = quiet
    facade.warning("kept")
    facade.manager.set_level(logging.ERROR)
    facade.warning("dropped")
    assert [r.msg for r in records] == ["kept"]


def test_more_facades_than_are_kept_each_log_under_their_own_name(quiet):
    facade, records = quiet
    facades = [facade.manager.get_logger(f"f{i}") for i in range(7)]
    for _ in range(2):
        for each in facades:
            each.debug("dropped")
            each.warning("kept")
    assert [r.name for r in records] == [f"f{i}" for i in range(7)] * 2
