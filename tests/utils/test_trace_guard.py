"""Quiet trace-function changes and the suspended-trace block."""

import io
import sys
import threading

import pytest

from tamberlox.keldro.utils import trace_guard
from tamberlox.keldro.utils.trace_guard import set_trace_quietly, suspended_trace


def tracer(frame, event, arg):
    return None


def other_tracer(frame, event, arg):
    return None


@pytest.fixture(autouse=True)
def keep_trace():
    """Each test leaves the thread's trace function as it found it."""
    saved = sys.gettrace()
    yield
    sys.settrace(saved)


@pytest.fixture
def install_stderr(monkeypatch):
    """Installs a stream of the program in place of the interpreter's own.

    Called inside the test: pytest's output capture puts its own stream back between a
    fixture's set-up and the test.
    """

    def install():
        stream = io.StringIO()
        monkeypatch.setattr(sys, "stderr", stream)
        return stream

    return install


def test_exported_names():
    assert sorted(trace_guard.__all__) == ["set_trace_quietly", "suspended_trace"]


@pytest.mark.parametrize("trace", [tracer, None])
def test_set_trace_quietly_installs_the_function(trace):
    sys.settrace(other_tracer)
    assert set_trace_quietly(trace) is None
    assert sys.gettrace() is trace


def test_set_trace_quietly_keeps_the_developer_stream(install_stderr):
    developer_stderr = install_stderr()
    set_trace_quietly(tracer)
    assert sys.stderr is developer_stderr


def test_set_trace_quietly_keeps_the_interpreter_stream(monkeypatch):
    monkeypatch.setattr(sys, "stderr", sys.__stderr__)
    set_trace_quietly(tracer)
    assert sys.stderr is sys.__stderr__


def test_output_of_the_installation_is_dropped(monkeypatch, install_stderr, capfd):
    developer_stderr = install_stderr()
    real_settrace = sys.settrace
    seen = []

    def noisy_settrace(trace):
        seen.append(sys.stderr)
        print("debugger noise", file=sys.stderr)
        real_settrace(trace)

    monkeypatch.setattr(sys, "settrace", noisy_settrace)
    set_trace_quietly(tracer)

    assert sys.gettrace() is tracer
    assert isinstance(seen[0], io.StringIO) and seen[0] is not developer_stderr
    assert developer_stderr.getvalue() == ""
    assert "debugger noise" not in capfd.readouterr().err


def test_failed_installation_raises_and_restores_the_stream(monkeypatch, install_stderr):
    developer_stderr = install_stderr()
    def broken_settrace(trace):
        raise RuntimeError("settrace failed")

    monkeypatch.setattr(sys, "settrace", broken_settrace)
    with pytest.raises(RuntimeError, match="settrace failed"):
        set_trace_quietly(tracer)
    assert sys.stderr is developer_stderr


def test_missing_stream_stays_missing(monkeypatch):
    monkeypatch.delattr(sys, "stderr")
    set_trace_quietly(tracer)
    assert not hasattr(sys, "stderr")


@pytest.mark.parametrize("before", [tracer, None])
def test_suspended_trace_removes_and_restores(before):
    sys.settrace(before)
    with suspended_trace() as target:
        assert target is None
        assert sys.gettrace() is None
    assert sys.gettrace() is before


def test_trace_restored_after_a_raise():
    sys.settrace(tracer)
    with pytest.raises(ValueError, match="block failed"):
        with suspended_trace():
            raise ValueError("block failed")
    assert sys.gettrace() is tracer


def test_trace_restored_when_a_function_body_raises():
    def run():
        with suspended_trace():
            raise KeyError("k")

    sys.settrace(tracer)
    with pytest.raises(KeyError):
        run()
    assert sys.gettrace() is tracer


def test_nested_blocks_leave_the_outer_function():
    sys.settrace(tracer)
    with suspended_trace():
        with suspended_trace():
            assert sys.gettrace() is None
        assert sys.gettrace() is None
    assert sys.gettrace() is tracer


def test_one_context_object_entered_twice():
    context = suspended_trace()
    sys.settrace(tracer)
    with context:
        sys.settrace(other_tracer)
        with context:
            assert sys.gettrace() is None
        assert sys.gettrace() is other_tracer
    assert sys.gettrace() is tracer


def test_block_keeps_the_developer_stream(install_stderr):
    developer_stderr = install_stderr()
    sys.settrace(tracer)
    with suspended_trace():
        assert sys.stderr is developer_stderr
        print("program output", file=sys.stderr)
    assert sys.stderr is developer_stderr
    assert developer_stderr.getvalue() == "program output\n"


def test_failed_restore_replaces_the_block_exception(monkeypatch):
    real_settrace = sys.settrace
    sys.settrace(tracer)

    def refuse_to_restore(trace):
        if trace is not None:
            raise RuntimeError("restore failed")
        real_settrace(trace)

    monkeypatch.setattr(sys, "settrace", refuse_to_restore)
    with pytest.raises(RuntimeError, match="restore failed"):
        with suspended_trace():
            raise ValueError("block failed")


def test_other_threads_keep_their_trace_function():
    entered = threading.Event()
    checked = threading.Event()
    seen = []

    def worker():
        sys.settrace(other_tracer)
        entered.wait(10)
        seen.append(sys.gettrace())
        sys.settrace(None)
        checked.set()

    thread = threading.Thread(target=worker)
    sys.settrace(tracer)
    thread.start()
    with suspended_trace():
        entered.set()
        checked.wait(10)
    thread.join(10)
    assert seen == [other_tracer]
    assert sys.gettrace() is tracer
