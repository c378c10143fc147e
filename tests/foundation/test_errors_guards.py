"""The error guards: what each does with what leaves its region, from Python's `with` and from
C++ alike, and the reporting of failures of the system."""

import contextlib
import sys
import traceback
from pathlib import Path, PurePosixPath

import pytest

from support.child import run_python
from tamberlox.keldro.foundation import constants, dev_options, errors
from tamberlox.keldro.foundation.errors import ReloaderError, UserError
from tamberlox.keldro.telemetry import error_reporting
from tamberlox.keldro.utils import common


class Recorder:
    """Collects what the guards do, in order."""

    def __init__(self):
        self.events = []

    def kinds(self):
        return [event[0] for event in self.events]


class RecordingLogger:
    def __init__(self, recorder):
        self._recorder = recorder

    def _record(self, level, msg, **kwargs):
        handled = sys.exc_info()[1]
        self._recorder.events.append((f"{level}:{msg}", kwargs, handled))

    def info(self, msg, **kwargs):
        self._record("info", msg, **kwargs)

    def error(self, msg, **kwargs):
        self._record("error", msg, **kwargs)

    def critical(self, msg, **kwargs):
        self._record("critical", msg, **kwargs)

    def message(self, msg, **kwargs):
        self._record("message", msg, **kwargs)


@pytest.fixture
def recorder(monkeypatch):
    """Crash reports, log records, printed errors and exits are recorded instead of done."""
    rec = Recorder()
    monkeypatch.setattr(errors, "logger", RecordingLogger(rec), raising=False)
    monkeypatch.setattr(
        error_reporting, "report_exception", lambda exc: rec.events.append(("report", exc))
    )
    monkeypatch.setattr(common, "print_error", lambda text: rec.events.append(("print", text)))
    monkeypatch.setattr(common, "exit_process", lambda code: rec.events.append(("exit", code)))
    return rec


def set_dev_options(monkeypatch, **values):
    def patched():
        return dev_options.DevOptions(**values)

    monkeypatch.setattr(dev_options, "get_dev_options", patched)


# --- the failure-handling table --------------------------------------------------------------


def marked_error():
    exc = ValueError("marked")
    setattr(exc, errors.USER_ERROR_MARKER, True)
    return exc


LEAVING = {
    "nothing": lambda: None,
    "ordinary": lambda: ValueError("boom"),
    "marked": marked_error,
    "user_error": lambda: UserError(ValueError("inner"), Path("other.py"), None),
    "reloader_error": ReloaderError,
    "keyboard_interrupt": KeyboardInterrupt,
    "system_exit": lambda: SystemExit(3),
}

HOOK = "message:" + constants.messages.user_hook_failure
SURVIVED = [
    "on_exit",
    "report",
    "error:Reloader Error",
    "message:" + constants.messages.reloader_failure,
]
DEFENDED = ["report", "error:Error in defensive code"]
USER_ERROR_SHOWN = ["info:User Error", "print"]

# guard -> leaving -> (what leaves the region, recorded event kinds). "same": the exception
# itself, unchanged; "user_error": a new UserError; None: nothing.
TABLE = {
    "user_code": {
        "nothing": (None, []),
        "ordinary": ("user_error", USER_ERROR_SHOWN),
        "marked": ("user_error", USER_ERROR_SHOWN),
        "user_error": ("same", []),
        "reloader_error": ("same", []),
        "keyboard_interrupt": ("same", []),
        "system_exit": ("same", []),
    },
    "user_code_no_reraise": {
        "nothing": (None, []),
        "ordinary": ("same", []),
        "marked": ("same", []),
        "user_error": ("same", []),
        "reloader_error": ("same", []),
        "keyboard_interrupt": ("same", []),
        "system_exit": ("same", []),
    },
    "user_error_reporter": {
        "nothing": (None, []),
        "ordinary": (None, USER_ERROR_SHOWN + [HOOK]),
        "marked": (None, USER_ERROR_SHOWN + [HOOK]),
        "user_error": (None, [HOOK]),
        "reloader_error": ("same", []),
        "keyboard_interrupt": ("same", []),
        "system_exit": ("same", []),
    },
    "reloader_errors": {
        "nothing": (None, []),
        "ordinary": (None, SURVIVED),
        "marked": ("same", ["on_exit"]),
        "user_error": ("same", []),
        "reloader_error": (None, SURVIVED),
        "keyboard_interrupt": ("same", []),
        "system_exit": ("same", []),
    },
    "defensive_code": {
        "nothing": (None, []),
        "ordinary": (None, DEFENDED),
        "marked": (None, DEFENDED),
        "user_error": ("same", []),
        "reloader_error": (None, DEFENDED),
        "keyboard_interrupt": ("same", []),
        "system_exit": ("same", []),
    },
}


def make_guard(name, rec, path):
    on_exit = lambda code: rec.events.append(("on_exit", code))  # noqa: E731
    return {
        "user_code": lambda: errors.user_code(path),
        "user_code_no_reraise": lambda: errors.user_code(path, reraise=False),
        "user_error_reporter": lambda: errors.user_error_reporter(False),
        "reloader_errors": lambda: errors.reloader_errors(on_exit=on_exit),
        "defensive_code": errors.defensive_code,
    }[name]()


def run_with_statement(guard, work):
    with guard:
        work()


def run_from_cpp(guard, work):
    errors._run_in_guard(guard, work)


CASES = [(guard, leaving) for guard in TABLE for leaving in LEAVING]


@pytest.mark.parametrize("runner", [run_with_statement, run_from_cpp], ids=["with", "cpp"])
@pytest.mark.parametrize("guard_name, leaving", CASES)
def test_failure_handling_table(recorder, tmp_path, guard_name, leaving, runner):
    exc = LEAVING[leaving]()
    expected_outcome, expected_events = TABLE[guard_name][leaving]

    def work():
        if exc is not None:
            raise exc

    guard = make_guard(guard_name, recorder, tmp_path / "app.py")
    left = None
    try:
        runner(guard, work)
    except BaseException as caught:  # noqa: BLE001 - everything that leaves is examined
        left = caught

    if expected_outcome is None:
        assert left is None
    elif expected_outcome == "same":
        assert left is exc
    else:
        assert isinstance(left, UserError) and left.exception is exc
        assert left.__context__ is exc
    assert recorder.kinds() == expected_events
    for event in recorder.events:
        if event[0] in ("report",):
            assert event[1] is exc
        if event[0].startswith(("error:", "critical:")):
            # Logged while the exception is the one being handled, so the record carries it.
            assert event[1] == {"exc_info": True} and event[2] is exc
        if event[0].startswith("message:"):
            assert event[1] == {"error": True}
    if leaving == "ordinary" and guard_name == "user_code_no_reraise":
        assert getattr(exc, errors.USER_ERROR_MARKER) is True


# --- user_code ---------------------------------------------------------------------------------

APP = """\
def hook():
    helper()


def helper():
    return 1 / 0
"""


def test_user_code_finds_the_failing_line_of_the_guarded_file(recorder, tmp_path):
    path = tmp_path / "app.py"
    namespace = {}
    exec(compile(APP, str(path), "exec"), namespace)
    with pytest.raises(UserError) as caught:
        with errors.user_code(str(path)):
            namespace["hook"]()
    error = caught.value
    assert (error.line, error.path) == (6, path)
    assert error.message == "ZeroDivisionError: division by zero"
    assert error.tb.tb_frame.f_code.co_name == "helper"
    assert "ZeroDivisionError: division by zero" in recorder.events[1][1]


class OwnPath(type(Path())):
    """A path class of the developer's, derived from the concrete one."""


@pytest.mark.parametrize(
    "given",
    [pytest.param("/src/app.py", id="str"),
     pytest.param(Path("/src/app.py"), id="path"),
     pytest.param(PurePosixPath("/src/app.py"), id="pure-path"),
     pytest.param(OwnPath("/src/app.py"), id="derived-path")],
)
def test_user_code_guards_a_concrete_path_of_the_given_file(given):
    guarded = errors.user_code(given).path
    assert type(guarded) is type(Path()) and guarded == Path("/src/app.py")


def test_marked_error_passes_an_outer_reloader_guard_unreported(recorder, tmp_path):
    exc = ValueError("developer's")
    codes = []
    with pytest.raises(ValueError) as caught:
        with errors.reloader_errors(on_exit=codes.append):
            with errors.user_code(tmp_path / "app.py", reraise=False):
                raise exc
    assert caught.value is exc and getattr(exc, "__kv_user_error__") is True
    assert codes == [1]
    assert recorder.events == []


def test_on_exit_failure_leaves_with_the_failure_as_context(recorder):
    original = RuntimeError("system")

    def on_exit(code):
        raise OSError("cannot stop")

    with pytest.raises(OSError) as caught:
        with errors.reloader_errors(on_exit=on_exit):
            raise original
    assert caught.value.__context__ is original
    assert recorder.events == []


def test_critical_reloader_errors_reports_at_critical_then_exits(recorder):
    exc = RuntimeError("broken")
    with errors.reloader_errors(critical=True):
        raise exc
    assert recorder.kinds() == [
        "report",
        "critical:Critical reloader Error",
        "message:" + constants.messages.critical_reloader_failure,
        "exit",
    ]
    assert recorder.events[-1] == ("exit", 1)


# --- defensive_code -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "options", [{"debug": True}, {"test_kind": "unit"}], ids=["debug", "self_test"]
)
@pytest.mark.parametrize("runner", [run_with_statement, run_from_cpp], ids=["with", "cpp"])
def test_defensive_code_raises_again_in_debug_and_self_test(recorder, monkeypatch, options, runner):
    set_dev_options(monkeypatch, **options)
    exc = ValueError("optional step")

    def work():
        raise exc

    with pytest.raises(ValueError) as caught:
        runner(errors.defensive_code(), work)
    assert caught.value is exc
    assert recorder.kinds() == ["report"]


# --- report_reloader_error ------------------------------------------------------------------


def test_debug_prints_the_full_traceback_before_reporting(recorder, monkeypatch):
    set_dev_options(monkeypatch, debug=True)

    def print_exception(etype, value, tb, *args, **kwargs):
        assert sys.stderr is sys.__stderr__
        recorder.events.append(("full_traceback", value, tb))

    monkeypatch.setattr(traceback, "print_exception", print_exception)
    exc = RuntimeError("in debug")
    try:
        raise exc
    except RuntimeError:
        errors.report_reloader_error(exc)
    assert recorder.kinds() == [
        "full_traceback",
        "report",
        "error:Reloader Error",
        "message:" + constants.messages.reloader_failure,
    ]
    assert recorder.events[0][1] is exc and recorder.events[0][2] is exc.__traceback__


@pytest.mark.parametrize("exc", [marked_error(), UserError(ValueError("x"), Path("a.py"), None)])
def test_report_raises_the_developers_error_again(recorder, exc):
    with pytest.raises(BaseException) as caught:
        try:
            raise exc
        except BaseException:  # noqa: BLE001
            errors.report_reloader_error(exc, critical=True)
    assert caught.value is exc
    assert recorder.events == []


# --- guards run from C++ --------------------------------------------------------------------


class RecordingManager:
    def __init__(self, swallow=False, fail_on_exit=None):
        self.calls = []
        self.swallow = swallow
        self.fail_on_exit = fail_on_exit

    def __enter__(self):
        self.calls.append(("enter",))
        return "entered"

    def __exit__(self, etype, value, tb):
        self.calls.append(("exit", etype, value, tb is not None, sys.exc_info()[1]))
        if self.fail_on_exit is not None:
            raise self.fail_on_exit
        return self.swallow


def raiser(exc):
    def work():
        raise exc

    return work


def test_cpp_with_context_follows_the_with_statement():
    manager = RecordingManager()
    assert errors._run_in_guard(manager, lambda: None) is True
    assert manager.calls == [("enter",), ("exit", None, None, False, None)]

    exc = KeyError("k")
    manager = RecordingManager(swallow=True)
    assert errors._run_in_guard(manager, raiser(exc)) is False
    assert manager.calls[1] == ("exit", KeyError, exc, True, exc)

    manager = RecordingManager(swallow=False)
    with pytest.raises(KeyError) as caught:
        errors._run_in_guard(manager, raiser(exc))
    assert caught.value is exc
    assert sys.exc_info() == (None, None, None)

    replacement = OSError("exit failed")
    manager = RecordingManager(fail_on_exit=replacement)
    with pytest.raises(OSError) as caught:
        errors._run_in_guard(manager, raiser(exc))
    assert caught.value is replacement and replacement.__context__ is exc


def test_cpp_exceptions_inside_a_guard_are_its_failures(recorder):
    assert errors._throw_in_guard(errors.defensive_code(), "ReloaderMessageError", "x") is False
    assert recorder.kinds() == DEFENDED
    reported = recorder.events[0][1]
    assert type(reported) is errors.ReloaderMessageError and reported.message == "x"
    with pytest.raises(errors.UserMessageError, match="bad input"):
        errors._throw_in_guard(contextlib.nullcontext(), "UserMessageError", "bad input")


# --- exits of the process ---------------------------------------------------------------------

CHILD_PRELUDE = """
from tamberlox.keldro.foundation import errors
from tamberlox.keldro.telemetry import error_reporting
error_reporting.report_exception = lambda exc: print("crash report", type(exc).__name__)
"""


@pytest.mark.parametrize(
    "guard, notice",
    [
        ("errors.user_error_reporter(True)", "user_hook_failure"),
        ("errors.reloader_errors(critical=True)", "critical_reloader_failure"),
    ],
)
def test_critical_guards_end_the_process_with_code_1(home, guard, notice):
    code = CHILD_PRELUDE + f"""
with {guard}:
    raise ValueError("failed hook")
print("continued")
"""
    result = run_python(code, env={"HOME": str(home)}, check=False)
    assert result.returncode == 1, result.stderr
    assert "continued" not in result.stdout
    assert getattr(constants.messages, notice) in result.stderr


def test_non_critical_reporter_goes_on_after_the_region(home):
    code = CHILD_PRELUDE + """
def hook():
    raise ValueError("failed hook")

with errors.user_error_reporter(False):
    hook()
print("continued")
"""
    result = run_python(code, env={"HOME": str(home)})
    assert "continued" in result.stdout
    assert "ValueError: failed hook" in result.stderr
    assert constants.messages.user_hook_failure in result.stderr
