"""The telemetry runner: every task on a daemon thread of its own, whose failures are reported
and swallowed, except that under strict errors a failed critical task stops the process."""

import threading
import urllib.error

import pytest

from support.child import run_python
from tamberlox.keldro.core import runtime_flags
from tamberlox.keldro.foundation import dev_options
from tamberlox.keldro.foundation.constants import messages
from tamberlox.keldro.telemetry import error_reporting, telemetry
from tamberlox.keldro.utils import common

WAIT = 60


class Outcomes:
    """What the runner does about failures, kept per thread instead of done: other tests' session
    threads may still end while this test runs."""

    def __init__(self):
        self._seen = []

    def keep(self, item):
        self._seen.append((threading.current_thread(), item))

    def on(self, thread):
        return [item for where, item in self._seen if where is thread]


@pytest.fixture
def outcomes(monkeypatch):
    kept = Outcomes()
    monkeypatch.setattr(error_reporting, "report_exception", kept.keep)
    monkeypatch.setattr(common, "exit_process", lambda code: kept.keep(("exit", code)))
    monkeypatch.setattr(common, "print_error", lambda text: kept.keep(("print", text)))
    return kept


def finished(thread):
    thread.join(WAIT)
    assert not thread.is_alive()
    return thread


def test_an_ordinary_failure_ends_its_thread_after_one_report(outcomes, capfd):
    error = ValueError("bad answer")
    ran_on = []

    def task():
        ran_on.append(threading.current_thread())
        raise error

    thread = finished(telemetry.run_in_daemon_thread(task))
    assert ran_on == [thread]
    assert thread.daemon
    assert thread.name == "tamberlox-session"
    assert outcomes.on(thread) == [error]
    assert capfd.readouterr() == ("", "")


def test_a_request_cut_off_by_the_exit_is_no_failure_even_when_strict(outcomes, monkeypatch):
    from tamberlox.keldro.telemetry.service_api import http

    monkeypatch.setattr(runtime_flags, "strict_errors", True)

    def task():
        raise http.SessionClosedError("the process is exiting")

    thread = finished(telemetry.run_in_daemon_thread(task, critical=True))
    assert outcomes.on(thread) == []


def test_a_task_that_succeeds_reports_nothing(outcomes):
    done = []
    thread = finished(telemetry.run_in_daemon_thread(lambda: done.append(1), critical=True))
    assert done == [1]
    assert outcomes.on(thread) == []


@pytest.mark.parametrize(
    "error",
    [urllib.error.URLError("refused"), ValueError("bad answer")],
    ids=["connection", "other"],
)
@pytest.mark.parametrize("strict, critical", [(False, True), (True, False), (False, False)])
def test_without_strict_errors_and_a_critical_task_a_failure_is_only_reported(
        outcomes, monkeypatch, strict, critical, error):
    monkeypatch.setattr(runtime_flags, "strict_errors", strict)

    def task():
        raise error

    thread = finished(telemetry.run_in_daemon_thread(task, critical=critical))
    assert outcomes.on(thread) == [error]


@pytest.mark.parametrize(
    "error, text",
    [
        (urllib.error.URLError("refused"), messages.service_unreachable),
        (urllib.error.HTTPError("https://x/api/", 503, "busy", {}, None),
         messages.service_unreachable),
        (KeyError("uuid"), messages.critical_failure),
    ],
    ids=["url", "http", "other"],
)
def test_a_failed_critical_task_under_strict_errors_prints_and_exits(outcomes, monkeypatch, error,
                                                                     text):
    monkeypatch.setattr(runtime_flags, "strict_errors", True)

    def task():
        raise error

    thread = finished(telemetry.run_in_daemon_thread(task, critical=True))
    assert outcomes.on(thread) == [error, ("print", text), ("exit", 1)]


def test_an_exception_outside_the_ordinary_family_ends_the_thread_unhandled(outcomes,
                                                                            monkeypatch):
    unhandled = []
    monkeypatch.setattr(threading, "excepthook",
                        lambda args: unhandled.append((args.thread, args.exc_type)))

    def task():
        raise KeyboardInterrupt

    thread = finished(telemetry.run_in_daemon_thread(task, critical=True))
    assert outcomes.on(thread) == []
    assert (thread, KeyboardInterrupt) in unhandled


def test_an_unreachable_service_has_a_text_of_its_own_among_the_stopping_failures():
    assert messages.service_unreachable and messages.service_unreachable != messages.critical_failure


# The child runs one failing task with the real reporting, printing and exit.
STRICT_CHILD = """
    import threading, time, urllib.error
    from tamberlox.keldro.core import runtime_flags
    from tamberlox.keldro.telemetry import telemetry

    runtime_flags.strict_errors = True

    def task():
        raise {error}

    telemetry.run_in_daemon_thread(task, critical=True).join()
    print("still running")
"""


@pytest.mark.parametrize(
    "error, message",
    [("urllib.error.URLError('refused')", "service_unreachable"),
     ("RuntimeError('no uuid')", "critical_failure")],
)
def test_a_strict_run_ends_with_exit_code_1_when_run_creation_fails(tmp_path, error, message):
    result = run_python(STRICT_CHILD.format(error=error), env={"HOME": str(tmp_path)},
                        cwd=str(tmp_path), check=False)
    assert result.returncode == 1, result.stderr
    assert "still running" not in result.stdout
    expected = getattr(messages, message)
    assert expected.splitlines()[0] in result.stderr
    assert "Traceback" not in result.stderr


def test_a_debug_run_prints_the_traceback_on_the_interpreters_own_stream_before_reporting(
        tmp_path):
    result = run_python(
        """
        import io, sys
        from tamberlox.keldro.foundation import dev_options
        from tamberlox.keldro.telemetry import error_reporting, telemetry

        production = dev_options.get_dev_options

        def debugging():
            options = production()
            options.debug = True
            return options

        dev_options.get_dev_options = debugging
        error_reporting.report_exception = lambda exc: sys.__stderr__.write("REPORTED\\n")
        captured = sys.stderr = io.StringIO()

        def task():
            raise ValueError("telemetry task failed")

        telemetry.run_in_daemon_thread(task).join()
        sys.stdout.write("captured:" + repr(captured.getvalue()))
        """,
        env={"HOME": str(tmp_path)}, cwd=str(tmp_path))
    assert result.stdout == "captured:''"
    stderr = result.stderr
    assert "Traceback (most recent call last)" in stderr
    assert "ValueError: telemetry task failed" in stderr
    assert stderr.index("ValueError: telemetry task failed") < stderr.index("REPORTED")


def test_an_ordinary_run_prints_no_traceback(outcomes, capfd):
    assert dev_options.get_dev_options().debug is None

    def task():
        raise ValueError("quiet")

    finished(telemetry.run_in_daemon_thread(task))
    assert capfd.readouterr().err == ""


# A task still running when the program ends by returning from its top level (as after a
# SystemExit under the launcher): the interpreter's exit must not unwind the task's thread, which
# runs native frames, from the middle of its task. Exit code 7 shows the finalisation ran through.
ENDING_CHILD = """
import sys, time
from tamberlox.keldro.telemetry import telemetry

def task(name):
    time.sleep(0.2)
    print(name + " done", flush=True)

for name in ("first", "second"):
    telemetry.run_in_daemon_thread(lambda name=name: task(name), critical=CRITICAL)
print("program ends", flush=True)
sys.exit(7)
"""


@pytest.mark.parametrize("critical", [True, False])
def test_the_interpreters_exit_waits_for_the_running_tasks(tmp_path, critical):
    result = run_python(ENDING_CHILD.replace("CRITICAL", str(critical)),
                        env={"HOME": str(tmp_path)}, cwd=str(tmp_path), check=False)
    assert result.returncode == 7, result.stderr
    assert sorted(result.stdout.splitlines()) == ["first done", "program ends", "second done"]
    assert "FATAL" not in result.stderr and "Fatal" not in result.stderr
