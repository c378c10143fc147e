"""Code that runs while a record is on its way through the handlers (a lock's acquire or its
truth, a filter, an earlier handler) may change a handler; the later steps of the same record see
the change, as the logging library's own steps would."""

import logging
import logging.handlers

import pytest

from tamberlox.keldro.foundation.logs import LogManager


class ChangingLock:
    """A lock whose acquire, or whose truth test, first changes the handler."""

    def __init__(self, handler, steps, change, on_truth=False):
        self.handler, self.steps, self.change, self.on_truth = handler, steps, change, on_truth

    def __bool__(self):
        if self.on_truth:
            self.on_truth = False
            self.change(self.handler, self.steps)
        return True

    def acquire(self):
        self.steps.append("acquire")
        self.change(self.handler, self.steps)
        self.change = lambda handler, steps: None

    def release(self):
        self.steps.append("release")


def new_buffer(handler, steps):
    handler.buffer = handler.moved = []


def own_emit(handler, steps):
    handler.emit = lambda record: steps.append("emit " + record.msg)


def no_lock(handler, steps):
    handler.lock = None


def lock_changing(change, on_truth=False):
    def install(handler, steps):
        handler.lock = ChangingLock(handler, steps, change, on_truth)
    return install


def filter_changing(change):
    def install(handler, steps):
        def changing(record):
            change(handler, steps)
            return True
        handler.addFilter(changing)
    return install


def no_capacity(handler, steps):
    handler.capacity = 0


@pytest.mark.parametrize(
    "install, expected",
    [
        (lock_changing(new_buffer), (["acquire", "release"], [], ["one"])),
        (lock_changing(new_buffer, on_truth=True), (["acquire", "release"], [], ["one"])),
        (lock_changing(own_emit), (["acquire", "emit one", "release"], [], None)),
        (lock_changing(no_lock), (["acquire"], ["one"], None)),
        (filter_changing(new_buffer), ([], [], ["one"])),
        (filter_changing(no_capacity), ([], [], None)),
    ],
)
def test_a_change_during_a_record_shows_in_its_later_steps(install, expected):
    manager = LogManager()
    handler = logging.handlers.BufferingHandler(capacity=100)
    original = handler.buffer
    manager.logger.addHandler(handler)
    steps = []
    install(handler, steps)
    manager.get_logger("during").info("one")
    moved = getattr(handler, "moved", None)
    assert (steps, [r.msg for r in original],
            None if moved is None else [r.msg for r in moved]) == expected


def test_an_earlier_handler_changes_the_level_a_later_one_compares():
    manager = LogManager()
    later = logging.handlers.BufferingHandler(capacity=100)

    class Raising(logging.Handler):
        def emit(self, record):
            later.setLevel(logging.ERROR)

    manager.logger.addHandler(Raising())
    manager.logger.addHandler(later)
    logger = manager.get_logger("levels")
    logger.info("dropped by the later handler")
    assert later.buffer == []
