"""Delivery of records to the telemetry service: the buffered handler, the forwarder, the Core's
readiness it asks for and the timed flush thread."""

import collections
import logging
import queue
import threading
from types import SimpleNamespace

import pytest

from support.child import run_python
from support.log_records import (  # noqa: F401 (fixtures)
    RecordingRun,
    RecordList,
    hold_system_delivery,
    install_core,
    new_manager,
    run,
)
from tamberlox.keldro.core import core_handle as core_handle_module
from tamberlox.keldro.core.core_handle import CoreHandle, core_handle
from tamberlox.keldro.foundation import dev_options, logs
from tamberlox.keldro.foundation.logs import BufferedHandler, LogForwarder
from tamberlox.keldro.telemetry import error_reporting, telemetry
from tamberlox.keldro.utils.hook_names import hook_namespace

CORE = "__kv_core__"

# Tests here make Cores ready, fail their deliveries and replace the crash reporter: the system
# manager's own deliveries must not take part.
pytestmark = pytest.mark.usefixtures("hold_system_delivery")


class RecordedEvent:
    def __init__(self, records):
        self.records = list(records)


@pytest.fixture(autouse=True)
def recorded_events(monkeypatch):
    monkeypatch.setattr(telemetry, "LogTelemetryEvent", RecordedEvent, raising=False)


@pytest.fixture
def reports(monkeypatch):
    sent = []
    monkeypatch.setattr(error_reporting, "report_exception", sent.append, raising=False)
    return sent


@pytest.fixture
def no_core():
    previous = install_core(None)
    yield
    install_core(previous)


@pytest.fixture
def handler():
    return BufferedHandler()


def make_record(msg="r", level=logging.INFO):
    record = logging.makeLogRecord(dict(msg=msg, levelno=level, levelname=logging.getLevelName(level)))
    record.data, record.tags, record.markdown = {}, [], []
    return record


def test_handler_is_made_with_production_tuning(handler):
    assert isinstance(handler, logging.handlers.BufferingHandler)
    assert (handler.capacity, handler.buffer, handler.flush_level) == (5, [], logging.WARNING)
    assert isinstance(handler.forwarder, LogForwarder)
    assert isinstance(handler.flush_lock, type(threading.RLock()))


def test_capacity_grows_by_five_per_flush_up_to_fifty(run, handler):
    sizes = list(range(5, 55, 5)) + [50]
    for _ in range(sum(sizes)):
        handler.handle(make_record())
    assert [len(batch) for batch in run.batches] == sizes
    assert handler.capacity == 50 and handler.buffer == []


def test_warning_flushes_at_once_with_itself(run, handler):
    records = [make_record("a"), make_record("b"), make_record("w", logging.WARNING)]
    for record in records:
        handler.handle(record)
    assert run.batches == [records]
    assert handler.capacity == 10


def test_records_wait_for_the_core_and_leave_in_one_event(no_core, handler):
    records = [make_record(str(i)) for i in range(99)] + [make_record("w", logging.ERROR)]
    for record in records:
        handler.handle(record)
    assert handler.buffer == records
    recording = RecordingRun()
    install_core(SimpleNamespace(telemetry=SimpleNamespace(run=recording)))
    handler.flush()
    assert recording.batches == [records]
    assert handler.buffer == []


def test_forwarder_hands_one_event_to_the_current_run(run):
    records = [make_record(), make_record()]
    LogForwarder()(records)
    assert run.batches == [records]


class FailingRun:
    def send_event(self, event):
        raise RuntimeError("service down")


def test_failed_delivery_never_reaches_the_code_that_logged(reports, handler):
    previous = install_core(SimpleNamespace(telemetry=SimpleNamespace(run=FailingRun())))
    try:
        handler.handle(make_record("w", logging.WARNING))
    finally:
        install_core(previous)
    assert [str(e) for e in reports] == ["service down"]
    assert handler.buffer == []


class VanishingCoreHandle:
    def is_ready(self):
        return True

    @property
    def core(self):
        raise RuntimeError("Core not ready")


class BrokenCoreHandle:
    def is_ready(self):
        raise LookupError("no handle")


@pytest.mark.parametrize(
    "core_handle, buffered, message",
    [(VanishingCoreHandle(), 0, "Core not ready"), (BrokenCoreHandle(), 1, "no handle")],
)
def test_failing_core_lookup_is_reported(monkeypatch, reports, handler, core_handle, buffered,
                                        message):
    monkeypatch.setattr(core_handle_module, "core_handle", core_handle)
    handler.handle(make_record("w", logging.WARNING))
    assert [str(e) for e in reports] == [message]
    assert len(handler.buffer) == buffered


def test_failing_crash_report_is_swallowed_too(monkeypatch, handler):
    def broken_report(exception):
        raise OSError("no crash service")

    monkeypatch.setattr(error_reporting, "report_exception", broken_report, raising=False)
    monkeypatch.setattr(core_handle_module, "core_handle", BrokenCoreHandle())
    handler.handle(make_record("w", logging.WARNING))
    assert len(handler.buffer) == 1


def test_a_reporter_that_logs_does_not_recurse(monkeypatch, handler):
    logged = make_record("reporting", logging.WARNING)
    monkeypatch.setattr(
        error_reporting, "report_exception", lambda e: handler.handle(logged), raising=False
    )
    monkeypatch.setattr(core_handle_module, "core_handle", BrokenCoreHandle())
    first = make_record("w", logging.WARNING)
    handler.handle(first)
    assert handler.buffer == [first, logged]


def test_a_record_logged_by_the_delivery_itself(run, handler):
    inner = make_record("inner", logging.WARNING)

    def forward_and_log(records):
        run.send_event(RecordedEvent(records))
        if inner not in records:
            handler.handle(inner)

    handler.forwarder = forward_and_log
    outer = make_record("outer", logging.WARNING)
    handler.handle(outer)
    assert run.batches == [[outer], [inner]]


@pytest.fixture
def system_records():
    handler = RecordList()
    logs.log_manager.logger.addHandler(handler)
    yield handler.records
    logs.log_manager.logger.removeHandler(handler)


def test_no_record_is_lost_or_repeated_while_threads_append_and_flush(
    run, reports, system_records, handler
):
    # Appends on many threads race flushes on others: every record leaves once, in the order its
    # thread appended it, or is still in the buffer, and no delivery fails.
    per_thread, appenders, flushers = 1000, 8, 3
    stop = threading.Event()
    made = [[make_record(f"{n}.{i}") for i in range(per_thread)] for n in range(appenders)]

    def flush_repeatedly():
        while not stop.is_set():
            handler.flush()

    def append(records):
        for record in records:
            handler.handle(record)

    threads = [threading.Thread(target=flush_repeatedly) for _ in range(flushers)]
    appending = [threading.Thread(target=append, args=(records,)) for records in made]
    for thread in threads + appending:
        thread.start()
    for thread in appending:
        thread.join()
    stop.set()
    for thread in threads:
        thread.join()
    left = list(handler.buffer)
    handed = [record for batch in run.batches for record in batch] + left
    assert collections.Counter(map(id, handed)) == collections.Counter(
        id(record) for records in made for record in records)
    for records in made:
        mine = {id(record) for record in records}
        assert [record for record in handed if id(record) in mine] == records
    assert reports == []
    assert [r.msg for r in system_records if r.levelno >= logging.ERROR] == []


@pytest.fixture
def quick_flush(monkeypatch):
    production = dev_options.get_dev_options

    def no_wait():
        options = production()
        options.log_tuning.flush_period = 0.0
        return options

    monkeypatch.setattr(dev_options, "get_dev_options", no_wait)


@pytest.fixture
def senders(run):
    """The threads that handed the run its events, each put on the queue once its event is sent."""
    sent = queue.Queue()
    send = run.send_event

    def send_from_thread(event):
        send(event)
        sent.put(threading.current_thread())

    run.send_event = send_from_thread
    return sent


def test_timed_flush_thread_flushes_once_and_clears_itself(quick_flush, run, senders,
                                                           new_manager):
    manager = new_manager()
    manager.get_logger("tamberlox.keldro.timed").info("tick")
    thread = senders.get(timeout=30)
    thread.join()
    assert (thread.name, thread.daemon) == ("tamberlox-internal", True)
    assert thread is not threading.main_thread()
    assert manager.flush_thread is None
    assert [[r.msg for r in batch] for batch in run.batches] == [["tick"]]


def test_next_timed_flush_starts_with_the_next_record(quick_flush, run, senders, new_manager):
    manager = new_manager()
    logger = manager.get_logger("timed")
    logger.info("first")
    first = senders.get(timeout=30)
    first.join()
    logger.info("second")
    second = senders.get(timeout=30)
    second.join()
    assert second is not first and manager.flush_thread is None
    assert [[r.msg for r in batch] for batch in run.batches] == [["first"], ["second"]]


def test_failing_timed_flush_is_contained_and_stops_timed_flushes(
    quick_flush, monkeypatch, reports, system_records, new_manager
):
    uncaught = []
    monkeypatch.setattr(threading, "excepthook", uncaught.append)
    manager = new_manager()

    def broken_flush():
        raise RuntimeError("flush failed")

    manager.flush = broken_flush
    marker = object()
    manager.flush_thread = marker
    manager.flush_loop()
    assert manager.flush_thread is marker
    assert ("ERROR", "Reloader Error") == (system_records[0].levelname, system_records[0].msg)
    assert "RuntimeError: flush failed" in system_records[0].data["traceback"]
    manager.flush_thread = None
    manager.get_logger("broken").info("tick")
    thread = manager.flush_thread
    thread.join()
    assert manager.flush_thread is thread
    assert uncaught == []


def test_manager_flush_flushes_both_handlers(run, new_manager):
    manager = new_manager()
    manager.get_logger("m").info("pending")
    manager.flush()
    assert [[r.msg for r in batch] for batch in run.batches] == [["pending"]]


# ---- the Core's readiness, as the buffered handler asks for it ---------------------------------

@pytest.fixture
def core_entry():
    """Sets the namespace entry for the test; the entry is put back afterwards."""
    previous = getattr(hook_namespace, CORE, None)
    yield lambda value: hook_namespace.install(CORE, value)
    hook_namespace.install(CORE, previous)


def a_core():
    return SimpleNamespace(telemetry=SimpleNamespace(run=RecordingRun()))


class FalsyCore(SimpleNamespace):
    def __bool__(self):
        return False


@pytest.mark.parametrize(
    "entry, buffered",
    [(None, 1), (FalsyCore(telemetry=None), 1), ("make", 0)],
    ids=["none", "falsy entry", "core"],
)
def test_delivery_follows_the_namespace_entry(core_entry, handler, entry, buffered):
    core = a_core() if entry == "make" else entry
    core_entry(core)
    record = make_record("w", logging.WARNING)
    handler.handle(record)
    assert len(handler.buffer) == buffered
    assert bool(core_handle.is_ready) is (buffered == 0)
    if buffered == 0:
        assert core.telemetry.run.batches == [[record]]


def test_missing_entry_is_no_core(handler):
    previous = getattr(hook_namespace, CORE, None)
    if hasattr(hook_namespace, CORE):
        delattr(hook_namespace, CORE)
    try:
        handler.handle(make_record("w", logging.WARNING))
        assert len(handler.buffer) == 1
    finally:
        hook_namespace.install(CORE, previous)


def test_replaced_is_ready_property_is_asked(monkeypatch, core_entry, handler):
    core = a_core()
    core_entry(core)
    asked = []

    def never_ready(self):
        asked.append(self)
        return lambda: False

    monkeypatch.setattr(CoreHandle, "is_ready", property(never_ready))
    handler.handle(make_record("w", logging.WARNING))
    assert asked == [core_handle]
    assert len(handler.buffer) == 1 and core.telemetry.run.events == []


def test_replaced_readiness_call_is_asked(monkeypatch, core_entry, handler):
    core_entry(None)
    readiness_class = type(core_handle.is_ready)
    calls = []

    def always_ready(self):
        calls.append(self)
        return True

    monkeypatch.setattr(readiness_class, "__call__", always_ready)
    core = a_core()
    monkeypatch.setattr(CoreHandle, "core", property(lambda self: core))
    record = make_record("w", logging.WARNING)
    handler.handle(record)
    assert calls == [core_handle.is_ready]
    assert core.telemetry.run.batches == [[record]] and handler.buffer == []


def test_a_handle_of_a_subclass_is_asked(monkeypatch, core_entry, handler):
    core_entry(None)

    class AlwaysReady(CoreHandle):
        @property
        def is_ready(self):
            return lambda: True

        @property
        def core(self):
            return ready_core

    ready_core = a_core()
    monkeypatch.setattr(core_handle_module, "core_handle", AlwaysReady())
    record = make_record("w", logging.WARNING)
    handler.handle(record)
    assert ready_core.telemetry.run.batches == [[record]]


# ---- the program's end ------------------------------------------------------------------------

def test_records_leave_at_shutdown():
    result = run_python(
        """
        from types import SimpleNamespace
        from tamberlox.keldro.telemetry import telemetry
        from tamberlox.keldro.utils.hook_names import hook_namespace
        from tamberlox.keldro.foundation.logs import log_manager

        class Run:
            def send_event(self, event):
                print("sent", [r.msg for r in event.records], flush=True)

        telemetry.LogTelemetryEvent = lambda records: SimpleNamespace(records=list(records))
        hook_namespace.install("__kv_core__", SimpleNamespace(telemetry=SimpleNamespace(run=Run())))
        logger = log_manager.get_logger("tamberlox.keldro.core.core")
        logger.info("one")
        logger.info("two")
        print("exiting", flush=True)
        """
    )
    lines = result.stdout.splitlines()
    assert lines[:2] == ["exiting", "sent ['one', 'two']"]
    assert all(line == "sent []" for line in lines[2:])


SHORT_FLUSH_PERIOD = """
from tamberlox.keldro.foundation import dev_options

production = dev_options.get_dev_options

def short_period():
    options = production()
    options.log_tuning.flush_period = {period}
    return options

dev_options.get_dev_options = short_period
"""


def test_no_timed_flush_once_the_program_is_ending():
    # The exit handler keeps the interpreter in its exit phase past the flush period, after the
    # main thread has finished; logging's shutdown still delivers the record afterwards.
    result = run_python(SHORT_FLUSH_PERIOD.format(period=0.3) + """
import atexit, time
from types import SimpleNamespace
from tamberlox.keldro.telemetry import telemetry
from tamberlox.keldro.utils.hook_names import hook_namespace
from tamberlox.keldro.foundation.logs import log_manager

class Run:
    def send_event(self, event):
        print("sent", [r.msg for r in event.records], flush=True)

telemetry.LogTelemetryEvent = lambda records: SimpleNamespace(records=list(records))
hook_namespace.install("__kv_core__", SimpleNamespace(telemetry=SimpleNamespace(run=Run())))
log_manager.flush = lambda: print("timed flush", flush=True)
log_manager.get_logger("tamberlox.keldro.core.core").info("one")
atexit.register(time.sleep, 1.0)
print("exiting", flush=True)
""")
    lines = result.stdout.splitlines()
    assert lines[:2] == ["exiting", "sent ['one']"]
    assert "timed flush" not in lines


# The program ends while its timed flush waits for its period, or while it flushes (the manager's
# flush is slow here); then the interpreter's final collection meets garbage whose finalisers
# let go of the interpreter lock, long enough for the flush thread to wake. Under the debug
# allocator a thread that wakes into the finalising interpreter in the middle of the system's
# code frees memory without the lock, which aborts the process.
ENDING_DURING_A_TIMED_FLUSH = SHORT_FLUSH_PERIOD.format(period=0.3) + """
import threading, time
from tamberlox.keldro.foundation.logs import LogManager, log_manager

flushing = threading.Event()

def slow_flush():
    flushing.set()
    time.sleep(1.0)
    print("flushed", flush=True)
    LogManager.flush(log_manager)

if {running}:
    log_manager.flush = slow_flush

class SlowToCollect:
    def __init__(self):
        self.cycle = self

    def __del__(self, sleep=time.sleep):
        sleep(0.05)

log_manager.get_logger("tamberlox.keldro.core.core").info("one")
if {running}:
    flushing.wait(5)
for _ in range(40):
    SlowToCollect()
print("ending", flush=True)
"""


@pytest.mark.parametrize("running, printed", [(False, ["ending"]), (True, ["ending", "flushed"])],
                         ids=["pending", "running"])
def test_the_program_ends_cleanly_during_a_timed_flush(running, printed):
    result = run_python(ENDING_DURING_A_TIMED_FLUSH.format(running=running),
                        env={"PYTHONMALLOC": "debug"}, check=False)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == printed
