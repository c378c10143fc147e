"""A record's way from the system's logger to its handlers is the logging library's own: a
handler, filter, lock or method replaced before a record, or while one is on its way, is honoured
by that record's later steps and by every record after it; each handler takes its own lock around
each record."""

import _thread
import logging
import logging.handlers
import threading

import pytest

from support.log_records import RecordList, new_manager  # noqa: F401 (fixture)
from tamberlox.keldro.foundation.logs import BufferedHandler

class RecordingLock:
    def __init__(self, steps):
        self.steps = steps

    def acquire(self):
        self.steps.append("acquire")

    def release(self):
        self.steps.append("release")


def marking_emit(handler, record):
    record.marked = True
    handler.buffer.append(record)


class StepHandler(logging.Handler):
    def __init__(self, steps):
        super().__init__()
        self.steps = steps

    def emit(self, record):
        self.steps.append("parent " + record.msg)


def recording_locks(mp, manager, handler, steps):
    handler.acquire = lambda: steps.append("acquire")
    handler.release = lambda: steps.append("release")


def recording_find_caller(mp, manager, handler, steps):
    def find_caller(stack_info=False, stacklevel=1):
        steps.append("findCaller")
        return __file__, 1, "find_caller", None

    manager.logger.findCaller = find_caller


def parent_with_steps(manager, steps):
    parent = logging.Logger("parent")
    parent.addHandler(StepHandler(steps))
    manager.logger.parent = parent


def propagating_to_a_parent(mp, manager, handler, steps):
    parent_with_steps(manager, steps)
    manager.logger.propagate = True


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda mp, manager, handler, steps: handler.setLevel(logging.ERROR), ["first"]),
        (lambda mp, manager, handler, steps: handler.addFilter(lambda r: False), ["first"]),
        (lambda mp, manager, handler, steps: mp.setattr(
            logging.handlers.BufferingHandler, "emit", marking_emit), ["first", "second!"]),
        (lambda mp, manager, handler, steps: setattr(
            handler, "emit", lambda record: marking_emit(handler, record)), ["first", "second!"]),
        (lambda mp, manager, handler, steps: setattr(handler, "lock", RecordingLock(steps)),
         ["first", "second", "acquire", "release"]),
        (lambda mp, manager, handler, steps: setattr(handler, "buffer", []), ["second"]),
        (lambda mp, manager, handler, steps: setattr(handler, "capacity", 1), []),
        (lambda mp, manager, handler, steps: setattr(manager.logger, "disabled", True), ["first"]),
        (lambda mp, manager, handler, steps: manager.logger.addFilter(lambda r: False), ["first"]),
        (lambda mp, manager, handler, steps: setattr(
            manager.logger, "isEnabledFor", lambda level: False), ["first"]),
        (lambda mp, manager, handler, steps: mp.setattr(
            logging.Logger, "callHandlers", lambda self, record: None), ["first"]),
        (lambda mp, manager, handler, steps: setattr(manager.logger, "handlers", []), ["first"]),
        (lambda mp, manager, handler, steps: setattr(manager, "level", logging.WARNING),
         ["first"]),
        (lambda mp, manager, handler, steps: setattr(manager, "logger", logging.Logger("other")),
         ["first"]),
        (lambda mp, manager, handler, steps: setattr(
            handler, "handle", lambda record: steps.append("handle")), ["first", "handle"]),
        (lambda mp, manager, handler, steps: setattr(handler, "filter", lambda record: False),
         ["first"]),
        (recording_locks, ["first", "second", "acquire", "release"]),
        (lambda mp, manager, handler, steps: mp.setattr(
            logging.handlers.BufferingHandler, "shouldFlush",
            lambda self, record: steps.append("shouldFlush")), ["first", "second", "shouldFlush"]),
        (recording_find_caller, ["first", "second", "findCaller"]),
        (propagating_to_a_parent, ["first", "second", "parent second"]),
        (lambda mp, manager, handler, steps: parent_with_steps(manager, steps),
         ["first", "second"]),
    ],
)
def test_a_changed_logger_or_handler_shows_in_the_next_record(monkeypatch, new_manager, change,
                                                              expected):
    manager = new_manager()
    handler = logging.handlers.BufferingHandler(capacity=100)
    manager.logger.addHandler(handler)
    steps = []
    logger = manager.get_logger("between")
    logger.info("first")
    change(monkeypatch, manager, handler, steps)
    logger.info("second")
    seen = [r.msg + ("!" if getattr(r, "marked", False) else "") for r in handler.buffer]
    assert seen + steps == expected


def test_records_alternating_between_loggers_and_handlers_each_reach_their_own(new_manager):
    managers = [new_manager() for _ in range(2)]
    handlers = [[RecordList() for _ in range(3)] for _ in managers]
    for manager, own in zip(managers, handlers):
        for handler in own:
            manager.logger.addHandler(handler)
    for round_ in range(3):
        for number, manager in enumerate(managers):
            manager.get_logger("alternating").info(f"{number}.{round_}")
    for number, own in enumerate(handlers):
        for handler in own:
            assert [r.msg for r in handler.records] == [f"{number}.{n}" for n in range(3)]


def flushing_at_the_second(mp, handler, steps):
    handler.capacity = 2
    handler.flush = lambda: steps.append("flush")


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda mp, handler, steps: mp.setattr(
            BufferedHandler, "shouldFlush", lambda self, record: steps.append("shouldFlush")),
         ["first", "second", "shouldFlush"]),
        (flushing_at_the_second, ["first", "second", "flush"]),
    ],
)
def test_a_changed_buffered_handler_shows_in_the_next_record(monkeypatch, new_manager, change,
                                                             expected):
    manager = new_manager()
    handler = BufferedHandler()
    manager.logger.handlers = [handler]  # the only one, in place of the manager's own
    steps = []
    logger = manager.get_logger("between")
    logger.info("first")
    change(monkeypatch, handler, steps)
    logger.info("second")
    assert [r.msg for r in handler.buffer] + steps == expected
class MarkingHandler(logging.handlers.BufferingHandler):
    def emit(self, record):
        record.marked = True
        super().emit(record)


def test_a_replaced_emit_of_a_buffering_handler_is_used(new_manager):
    manager = new_manager()
    handler = MarkingHandler(capacity=100)
    manager.logger.addHandler(handler)
    manager.get_logger("marked").info("one")
    assert [(r.msg, r.marked) for r in handler.buffer] == [("one", True)]


def as_loaded(monkeypatch):
    pass


def level_on_the_class(monkeypatch):
    monkeypatch.setattr(logging.LogRecord, "levelno", property(
        lambda self: logging.CRITICAL, lambda self, value: None), raising=False)


@pytest.mark.parametrize("library, reached", [(as_loaded, []), (level_on_the_class, ["info"])])
def test_a_handler_compares_the_level_plain_lookup_finds(monkeypatch, new_manager, library,
                                                         reached):
    library(monkeypatch)
    manager = new_manager()
    handler = RecordList()
    handler.setLevel(logging.ERROR)
    manager.logger.addHandler(handler)
    manager.get_logger("levels").info("info")
    assert [record.msg for record in handler.records] == reached


# ---- a change while a record is on its way ------------------------------------------------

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


def system_logger(new_manager):
    manager = new_manager()
    return manager.logger, manager.get_logger("during")


def plain_logger(new_manager):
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
def test_a_change_during_a_record_shows_in_its_later_steps(new_manager, install, expected):
    seen = {}
    for way, make in [("system", system_logger), ("logging", plain_logger)]:
        logger, sender = make(new_manager)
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


def test_an_earlier_handler_changes_the_level_a_later_one_compares(new_manager):
    manager = new_manager()
    later = logging.handlers.BufferingHandler(capacity=100)

    class SettingTheLaterLevel(logging.Handler):
        def emit(self, record):
            later.setLevel(logging.ERROR)

    manager.logger.addHandler(SettingTheLaterLevel())
    manager.logger.addHandler(later)
    logger = manager.get_logger("levels")
    logger.info("dropped by the later handler")
    assert later.buffer == []


# ---- the handler's own lock ------------------------------------------------------------------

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
    ids=["low-level-rlock", "subclass", "python"],
)
def test_each_record_takes_and_gives_back_the_lock_through_its_methods(new_manager, make_lock,
                                                                      steps):
    handler = logging.handlers.BufferingHandler(100)
    handler.lock = make_lock()
    manager = new_manager()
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


@pytest.fixture
def handler(new_manager):
    handler = logging.handlers.BufferingHandler(capacity=100)
    manager = new_manager()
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
