"""Code that runs while a record is on its way through the handlers (a lock's acquire or its
truth, a filter, an earlier handler) may change a handler or the logger; the later steps of the
same record see the change, as the logging library's own steps would."""

import logging
import logging.handlers

import pytest

from tamberlox.keldro.foundation.logs import LogManager


class ChangingLock:
    """A lock whose acquire, or whose truth test, first makes a change to the scene (the handler,
    the steps seen, the logger)."""

    def __init__(self, scene, change, on_truth=False):
        self.scene, self.change, self.on_truth = scene, change, on_truth
        _, self.steps, _ = scene

    def __bool__(self):
        if self.on_truth:
            self.on_truth = False
            self.change(*self.scene)
        return True

    def acquire(self):
        self.steps.append("acquire")
        self.change(*self.scene)
        self.change = lambda handler, steps, logger: None

    def release(self):
        self.steps.append("release")


def new_buffer(handler, steps, logger):
    handler.buffer = handler.moved = []


def own_emit(handler, steps, logger):
    handler.emit = lambda record: steps.append("emit " + record.msg)


def no_lock(handler, steps, logger):
    handler.lock = None


def propagating_to_a_new_parent(handler, steps, logger):
    above = logging.handlers.BufferingHandler(capacity=100)
    handler.moved = above.buffer
    logger.parent = logging.Logger("above")
    logger.parent.addHandler(above)
    logger.propagate = True


def lock_changing(change, on_truth=False):
    def install(handler, steps, logger):
        handler.lock = ChangingLock((handler, steps, logger), change, on_truth)
    return install


def filter_changing(change):
    def install(handler, steps, logger):
        def changing(record):
            change(handler, steps, logger)
            return True
        handler.addFilter(changing)
    return install


def no_capacity(handler, steps, logger):
    handler.capacity = 0


def system_logger():
    manager = LogManager()
    return manager.logger, manager.get_logger("during")


def plain_logger():
    logger = logging.Logger("plain")
    logger.propagate = False
    return logger, logger


@pytest.mark.parametrize(
    "install, expected",
    [
        (lock_changing(new_buffer), (["acquire", "release"], [], ["one"])),
        (lock_changing(new_buffer, on_truth=True), (["acquire", "release"], [], ["one"])),
        (lock_changing(own_emit), (["acquire", "emit one", "release"], [], None)),
        (lock_changing(no_lock), (["acquire"], ["one"], None)),
        (filter_changing(new_buffer), ([], [], ["one"])),
        (filter_changing(no_capacity), ([], [], None)),
        (filter_changing(propagating_to_a_new_parent), ([], ["one"], ["one"])),
    ],
)
def test_a_change_during_a_record_shows_in_its_later_steps(install, expected):
    seen = {}
    for way, (logger, sender) in [("system", system_logger()), ("logging", plain_logger())]:
        handler = logging.handlers.BufferingHandler(capacity=100)
        original = handler.buffer
        logger.addHandler(handler)
        steps = []
        install(handler, steps, logger)
        sender.info("one")
        moved = getattr(handler, "moved", None)
        seen[way] = (steps, [r.msg for r in original],
                     None if moved is None else [r.msg for r in moved])
    assert seen == {"system": expected, "logging": expected}


def test_an_earlier_handler_changes_the_level_a_later_one_compares():
    manager = LogManager()
    later = logging.handlers.BufferingHandler(capacity=100)

    class SettingTheLaterLevel(logging.Handler):
        def emit(self, record):
            later.setLevel(logging.ERROR)

    manager.logger.addHandler(SettingTheLaterLevel())
    manager.logger.addHandler(later)
    logger = manager.get_logger("levels")
    logger.info("dropped by the later handler")
    assert later.buffer == []
