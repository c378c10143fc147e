"""Thread names of records, the main thread's frame and new logger facades are read directly
while threading's functions and properties and the facade's generated __init__ are the stock
ones; anything replaced is called as before."""

import _thread
import sys
import threading

import pytest

from tamberlox.keldro.foundation.logs import LoggerFacade, log_manager
from tamberlox.keldro.utils import frame_utils


def log_on_thread(start_thread):
    """Logs one record on a thread that `start_thread(target)` starts, and waits for it."""
    logger = log_manager.get_logger("tamberlox.keldro.foundation.threads")
    done = threading.Event()

    def target():
        logger.info("from a thread")
        done.set()

    start_thread(target)
    assert done.wait(5)


def started(thread):
    thread.start()
    return thread


class RenamedThread(threading.Thread):
    @property
    def name(self):
        return "renamed by its class"


def started_by_low_level(target):
    _thread.start_new_thread(target, ())


@pytest.mark.parametrize(
    "start_thread, expected",
    [
        (lambda target: started(threading.Thread(target=target, name="worker-a")), "worker-a"),
        (
            lambda target: started(RenamedThread(target=target, name="worker-b")),
            "renamed by its class",
        ),
    ],
    ids=["stock", "subclass-property"],
)
def test_record_names_the_thread_as_the_library_would(records, start_thread, expected):
    log_on_thread(start_thread)
    (logged,) = records
    assert logged.threadName == expected


def test_unknown_thread_gets_a_dummy_thread_name(records):
    log_on_thread(started_by_low_level)
    (logged,) = records
    assert logged.threadName.startswith("Dummy-")


class FakeThread:
    name = "patched current thread"


def swap_getter_code(monkeypatch):
    getter = threading.Thread.name.fget
    monkeypatch.setattr(getter, "__code__", (lambda self: "swapped getter").__code__)
    return "swapped getter"


def patch_current_thread(monkeypatch):
    monkeypatch.setattr(threading, "current_thread", lambda: FakeThread())
    return FakeThread.name


def patch_active_table(monkeypatch):
    monkeypatch.setattr(threading, "_active", {})
    return "Dummy-"


@pytest.mark.parametrize(
    "patch", [swap_getter_code, patch_current_thread, patch_active_table],
    ids=["getter-code", "current-thread", "active-table"],
)
def test_replaced_threading_pieces_are_called(monkeypatch, records, patch):
    logger = log_manager.get_logger("tamberlox.keldro.foundation.threads")
    expected = patch(monkeypatch)
    logger.info("patched")
    monkeypatch.undo()
    (logged,) = records
    assert logged.threadName.startswith(expected)


def test_a_getter_given_to_the_property_in_place_is_called(records):
    name = threading.Thread.name
    stock = (name.fget, name.fset, name.fdel, name.__doc__)
    logger = log_manager.get_logger("tamberlox.keldro.foundation.threads")
    name.__init__(lambda self: "getter given in place", name.fset)
    try:
        logger.info("patched")
    finally:
        name.__init__(*stock)
    logger.info("restored")
    assert [logged.threadName for logged in records] == [
        "getter given in place", threading.current_thread().name]


def test_main_thread_frame_follows_a_patched_main_thread(monkeypatch):
    found = []
    ready = threading.Event()
    release = threading.Event()

    def worker():
        found.append(sys._getframe())
        ready.set()
        release.wait(5)

    thread = threading.Thread(target=worker)
    thread.start()
    ready.wait(5)
    try:
        monkeypatch.setattr(threading, "main_thread", lambda: thread)
        frame = frame_utils.main_thread_frame()
        # The worker waits for its release, called from its own frame.
        while frame is not None and frame is not found[0]:
            frame = frame.f_back
        assert frame is found[0]
    finally:
        monkeypatch.undo()
        release.set()
        thread.join()


def test_main_thread_frame_reads_a_replaced_ident_property(monkeypatch):
    monkeypatch.setattr(threading.Thread, "ident", property(lambda self: 0), raising=True)
    with pytest.raises(AssertionError):
        frame_utils.main_thread_frame()


def test_new_facade_is_the_one_the_generated_init_makes():
    facade = log_manager.get_logger("tamberlox.keldro.foundation.made")
    assert type(facade) is LoggerFacade
    assert list(vars(facade).items()) == [("name", "foundation.made"), ("manager", log_manager)]
    assert facade == LoggerFacade(name="foundation.made", manager=log_manager)


def test_replaced_facade_init_is_called(monkeypatch):
    calls = []
    generated = LoggerFacade.__init__

    def recording(self, name, manager):
        calls.append(name)
        generated(self, name, manager)

    monkeypatch.setattr(LoggerFacade, "__init__", recording)
    facade = log_manager.get_logger("tamberlox.keldro.foundation.made")
    assert calls == ["foundation.made"]
    assert facade.name == "foundation.made"
