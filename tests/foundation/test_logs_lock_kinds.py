"""A handler's lock of the low-level RLock type is taken by its own methods; a lock of any other
kind (a subclass that overrides them, a lock of Python's) gets the calls it always got."""

import _thread
import logging.handlers

import pytest

from tamberlox.keldro.foundation.logs import LogManager


class OverridingRLock(_thread.RLock):
    def __init__(self):
        self.steps = []

    def acquire(self, *args, **kwargs):
        self.steps.append("acquire")
        return super().acquire(*args, **kwargs)

    def release(self):
        self.steps.append("release")
        super().release()


class PlainLock:
    def __init__(self):
        self.steps = []

    def acquire(self):
        self.steps.append("acquire")

    def release(self):
        self.steps.append("release")


@pytest.mark.parametrize(
    "make_lock, steps",
    [
        (_thread.RLock, None),
        (OverridingRLock, ["acquire", "release"] * 2),
        (PlainLock, ["acquire", "release"] * 2),
    ],
    ids=["stock", "subclass", "python"],
)
def test_each_record_takes_and_gives_back_the_lock_through_its_methods(make_lock, steps):
    handler = logging.handlers.BufferingHandler(100)
    handler.lock = make_lock()
    manager = LogManager()
    manager.logger.addHandler(handler)
    logger = manager.get_logger("locking")
    logger.info("one")
    logger.info("two")
    assert [record.msg for record in handler.buffer] == ["one", "two"]
    assert getattr(handler.lock, "steps", None) == steps
    if steps is None:
        # Given back as often as taken: free for this thread to take once.
        assert handler.lock.acquire(blocking=False)
        assert repr(handler.lock).split()[3:5] == [f"owner={_thread.get_ident()}", "count=1"]
        handler.lock.release()
