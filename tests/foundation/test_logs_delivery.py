"""Delivery of records to the telemetry service: the buffered handler, the forwarder and the
timed flush thread."""

import logging
import threading
from types import SimpleNamespace

import pytest

from support.child import run_python
from support.log_records import RecordingRun, RecordList
from tamberlox.keldro.core import core_handle as core_handle_module
from tamberlox.keldro.foundation import dev_options, logs
from tamberlox.keldro.foundation.logs import BufferedHandler, LogForwarder, LogManager
from tamberlox.keldro.telemetry import error_reporting, telemetry
from tamberlox.keldro.utils.hook_names import hook_namespace

CORE = "__kv_core__"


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


def set_core(core):
    """Installs `core` (or none) as the running Core; returns what was there."""
    previous = getattr(hook_namespace, CORE, None)
    hook_namespace.install(CORE, core)
    return previous


@pytest.fixture
def no_core():
    previous = set_core(None)
    yield
    set_core(previous)


@pytest.fixture
def run():
    """A ready fake Core whose telemetry run records the events it is given."""
    recording = RecordingRun()
    previous = set_core(SimpleNamespace(telemetry=SimpleNamespace(run=recording)))
    yield recording
    set_core(previous)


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
    set_core(SimpleNamespace(telemetry=SimpleNamespace(run=recording)))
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
    previous = set_core(SimpleNamespace(telemetry=SimpleNamespace(run=FailingRun())))
    try:
        handler.handle(make_record("w", logging.WARNING))
    finally:
        set_core(previous)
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
    "core_handle, kept, message",
    [(VanishingCoreHandle(), 0, "Core not ready"), (BrokenCoreHandle(), 1, "no handle")],
)
def test_failing_core_lookup_is_reported(monkeypatch, reports, handler, core_handle, kept, message):
    monkeypatch.setattr(core_handle_module, "core_handle", core_handle)
    handler.handle(make_record("w", logging.WARNING))
    assert [str(e) for e in reports] == [message]
    assert len(handler.buffer) == kept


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


def test_no_record_is_lost_while_other_threads_append(run, handler):
    per_thread, threads = 2000, 4
    stop = threading.Event()

    def flush_repeatedly():
        while not stop.is_set():
            handler.flush()

    def append():
        for _ in range(per_thread):
            handler.handle(make_record())

    flusher = threading.Thread(target=flush_repeatedly)
    appenders = [threading.Thread(target=append) for _ in range(threads)]
    flusher.start()
    for thread in appenders:
        thread.start()
    for thread in appenders:
        thread.join()
    stop.set()
    flusher.join()
    delivered = sum(len(batch) for batch in run.batches)
    assert delivered + len(handler.buffer) == per_thread * threads


@pytest.fixture
def quick_flush(monkeypatch):
    production = dev_options.get_dev_options

    def no_wait():
        options = production()
        options.log_tuning.flush_period = 0.0
        return options

    monkeypatch.setattr(dev_options, "get_dev_options", no_wait)


def test_timed_flush_thread_flushes_once_and_clears_itself(quick_flush, run):
    senders = []
    send = run.send_event

    def send_from_thread(event):
        senders.append(threading.current_thread())
        send(event)

    run.send_event = send_from_thread
    manager = LogManager()
    manager.get_logger("tamberlox.keldro.timed").info("tick")
    for _ in range(1000):
        if senders:
            break
        threading.Event().wait(0.01)
    (thread,) = senders
    thread.join()
    assert (thread.name, thread.daemon) == ("tamberlox-internal", True)
    assert thread is not threading.main_thread()
    assert manager.flush_thread is None
    assert [[r.msg for r in batch] for batch in run.batches] == [["tick"]]


@pytest.fixture
def system_records():
    handler = RecordList()
    logs.log_manager.logger.addHandler(handler)
    yield handler.records
    logs.log_manager.logger.removeHandler(handler)


def test_failing_timed_flush_is_contained_and_stops_timed_flushes(
    quick_flush, monkeypatch, reports, system_records, capfd
):
    uncaught = []
    monkeypatch.setattr(threading, "excepthook", uncaught.append)
    manager = LogManager()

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


def test_manager_flush_flushes_both_handlers(run):
    manager = LogManager()
    manager.get_logger("m").info("pending")
    manager.flush()
    assert [[r.msg for r in batch] for batch in run.batches] == [["pending"]]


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


def test_no_timed_flush_once_the_program_is_ending():
    # The exit handler keeps the interpreter in its exit phase past the flush period, after the
    # main thread has finished; logging's shutdown still delivers the record afterwards.
    result = run_python(
        """
        import atexit, time
        from types import SimpleNamespace
        from tamberlox.keldro.foundation import dev_options
        from tamberlox.keldro.telemetry import telemetry
        from tamberlox.keldro.utils.hook_names import hook_namespace
        from tamberlox.keldro.foundation.logs import log_manager

        production = dev_options.get_dev_options

        def short_period():
            options = production()
            options.log_tuning.flush_period = 0.3
            return options

        class Run:
            def send_event(self, event):
                print("sent", [r.msg for r in event.records], flush=True)

        dev_options.get_dev_options = short_period
        telemetry.LogTelemetryEvent = lambda records: SimpleNamespace(records=list(records))
        hook_namespace.install("__kv_core__", SimpleNamespace(telemetry=SimpleNamespace(run=Run())))
        log_manager.flush = lambda: print("timed flush", flush=True)
        log_manager.get_logger("tamberlox.keldro.core.core").info("one")
        atexit.register(time.sleep, 1.0)
        print("exiting", flush=True)
        """
    )
    lines = result.stdout.splitlines()
    assert lines[:2] == ["exiting", "sent ['one']"]
    assert "timed flush" not in lines
