"""A handler's own threading lock around each record: taken and given back as its methods would,
waiting while another thread holds it, counting on when this thread already holds it."""

import logging.handlers
import threading

import pytest

from tamberlox.keldro.foundation.logs import LogManager


@pytest.fixture
def handler():
    handler = logging.handlers.BufferingHandler(capacity=100)
    manager = LogManager()
    manager.logger.addHandler(handler)
    handler.logger = manager.get_logger("locking")
    return handler


def lock_state(lock):
    # The lock's repr names its state: "<unlocked _thread.RLock object owner=0 count=0 at ...>".
    return " ".join(repr(lock).split()[:1] + repr(lock).split()[3:5])


def test_a_record_leaves_the_lock_as_it_found_it(handler):
    before = lock_state(handler.lock)
    handler.logger.info("free")
    assert lock_state(handler.lock) == before == "<unlocked owner=0 count=0"


def test_a_record_counts_on_a_lock_this_thread_holds(handler):
    with handler.lock:
        held = lock_state(handler.lock)
        handler.logger.info("held")
        assert lock_state(handler.lock) == held
        assert held.endswith("count=1")
    assert lock_state(handler.lock) == "<unlocked owner=0 count=0"
    assert [r.msg for r in handler.buffer] == ["held"]


def test_a_record_waits_for_the_thread_holding_the_lock(handler):
    steps = []
    held = threading.Event()

    def hold():
        with handler.lock:
            held.set()
            # Long enough that a record not waiting would arrive first.
            threading.Event().wait(0.2)
            steps.append("released")

    holder = threading.Thread(target=hold)
    holder.start()
    held.wait()
    handler.logger.info("waited")
    steps.append("logged")
    holder.join()
    assert steps == ["released", "logged"]
    assert [r.msg for r in handler.buffer] == ["waited"]


def test_releasing_a_lock_another_thread_took_raises_as_the_method_does(handler):
    taken, done = threading.Event(), threading.Event()

    def take():
        with handler.lock:
            taken.set()
            done.wait()

    taker = threading.Thread(target=take)

    # A handler whose emit hands its lock to another thread leaves nothing to release.
    def emit(record):
        handler.lock.release()
        taker.start()
        taken.wait()

    handler.emit = emit
    try:
        with pytest.raises(RuntimeError, match="cannot release un-acquired lock"):
            handler.logger.info("lost")
    finally:
        done.set()
        taker.join()
