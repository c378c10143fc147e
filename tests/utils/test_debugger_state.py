"""The record of the debugger's trace function and the per-thread switches."""

import sys
import threading
import types

import pytest

from tamberlox.keldro.environ import env
from tamberlox.keldro.utils import debugger_state
from tamberlox.keldro.utils.debugger_state import (
    DebuggerState,
    debugger_state_instance,
    is_thread_suspended,
)


def debugger(frame, event, arg):
    return None


def program_tracer(frame, event, arg):
    return None


@pytest.fixture(autouse=True)
def keep_trace():
    saved = sys.gettrace()
    yield
    sys.settrace(saved)


@pytest.fixture
def speedups(monkeypatch):
    """Switches the setting; the state reads it at every use."""

    def switch(on):
        monkeypatch.setattr(env, "debugger_speedups", on)

    switch(True)
    return switch


@pytest.fixture
def state():
    """A fresh state object, so the shared instance stays untouched."""
    return DebuggerState()


@pytest.fixture
def captured(state, speedups):
    """A state that captured the debugger's trace function; the thread runs untraced."""
    sys.settrace(debugger)
    state.capture_trace()
    return state


def test_shared_instance_starts_without_a_trace():
    assert isinstance(debugger_state_instance, DebuggerState)
    assert DebuggerState.debugger_trace is None
    assert debugger_state.debugger_state_instance is debugger_state_instance


def test_speedups_enabled_follows_the_setting(state, speedups):
    assert state.speedups_enabled is True
    speedups(False)
    assert state.speedups_enabled is False
    with pytest.raises(AttributeError):
        state.speedups_enabled = True


def test_capture_stores_the_trace_and_disables_tracing(captured):
    assert captured.debugger_trace is debugger
    assert sys.gettrace() is None
    captured.enable_tracing()
    assert sys.gettrace() is debugger
    captured.disable_tracing()
    assert sys.gettrace() is None


def test_capture_without_a_debugger_stores_none(state, speedups):
    sys.settrace(None)
    state.capture_trace()
    assert state.debugger_trace is None
    state.enable_tracing()
    assert sys.gettrace() is None


def test_everything_is_inert_with_the_setting_off(state, speedups):
    speedups(False)
    sys.settrace(program_tracer)
    state.capture_trace()
    assert state.debugger_trace is None
    state.debugger_trace = debugger
    state.disable_tracing()
    state.set_trace(None)
    with state.tracing(False):
        assert sys.gettrace() is program_tracer
    state.enable_tracing()
    with state.tracing(True):
        assert sys.gettrace() is program_tracer
    assert sys.gettrace() is program_tracer


@pytest.mark.parametrize("enabled, inside", [(True, debugger), (False, None)])
@pytest.mark.parametrize("before", [program_tracer, None])
def test_tracing_block_sets_and_restores(captured, enabled, inside, before):
    sys.settrace(before)
    with captured.tracing(enabled) as target:
        assert target is None
        assert sys.gettrace() is inside
    assert sys.gettrace() is before


@pytest.mark.parametrize("enabled", [True, False])
def test_tracing_restored_after_a_raise(captured, enabled):
    sys.settrace(program_tracer)
    with pytest.raises(ValueError, match="block failed"):
        with captured.tracing(enabled):
            raise ValueError("block failed")
    assert sys.gettrace() is program_tracer


def test_nested_blocks_restore_each_start(captured):
    sys.settrace(program_tracer)
    with captured.tracing(False):
        with captured.tracing(True):
            assert sys.gettrace() is debugger
        assert sys.gettrace() is None
    assert sys.gettrace() is program_tracer


def test_setting_turned_off_inside_a_block_leaves_its_trace(captured, speedups):
    sys.settrace(None)
    with captured.tracing(True):
        speedups(False)
    assert sys.gettrace() is debugger


def test_switches_go_through_set_trace(captured, monkeypatch):
    calls = []
    monkeypatch.setattr(captured, "set_trace", calls.append, raising=False)
    captured.enable_tracing()
    captured.disable_tracing()
    with captured.tracing(True):
        pass
    assert calls == [debugger, None, debugger, None]


def test_tracing_leaves_other_threads_alone(captured):
    seen = []
    ready, done = threading.Event(), threading.Event()

    def worker():
        sys.settrace(program_tracer)
        ready.set()
        done.wait(10)
        seen.append(sys.gettrace())
        sys.settrace(None)

    thread = threading.Thread(target=worker)
    thread.start()
    ready.wait(10)
    with captured.tracing(True):
        done.set()
        thread.join(10)
    assert seen == [program_tracer]


@pytest.mark.parametrize(
    "thread, suspended",
    [
        (types.SimpleNamespace(), False),
        (types.SimpleNamespace(additional_info=types.SimpleNamespace(pydev_state=1)), False),
        (types.SimpleNamespace(additional_info=types.SimpleNamespace(pydev_state=2)), True),
    ],
)
def test_is_thread_suspended(thread, suspended):
    assert is_thread_suspended(thread) is suspended


def test_record_without_a_state_raises():
    thread = types.SimpleNamespace(additional_info=object())
    with pytest.raises(AttributeError):
        is_thread_suspended(thread)


def test_is_thread_suspended_with_the_debugger_record():
    constants = pytest.importorskip("_pydevd_bundle.pydevd_constants")
    info_module = pytest.importorskip("_pydevd_bundle.pydevd_additional_thread_info")
    thread = threading.Thread(target=lambda: None)
    assert is_thread_suspended(thread) is False
    info = info_module.set_additional_thread_info(thread)
    info.pydev_state = constants.STATE_RUN
    assert is_thread_suspended(thread) is False
    info.pydev_state = constants.STATE_SUSPEND
    assert is_thread_suspended(thread) is True


def test_other_names_of_the_operations(captured):
    assert DebuggerState.capture is DebuggerState.capture_trace
    assert DebuggerState.resume_tracing is DebuggerState.enable_tracing
    sys.settrace(program_tracer)
    with captured.scoped_trace(keep=True):
        assert sys.gettrace() is debugger
    assert sys.gettrace() is program_tracer


def test_setting_is_read_from_the_environment():
    from support.child import run_python

    code = """
        from tamberlox.keldro.utils.debugger_state import debugger_state_instance
        print(debugger_state_instance.speedups_enabled)
    """
    on = run_python(code, env={"KV_DEBUGGER_SPEEDUPS": "true"})
    off = run_python(code, env={"KV_DEBUGGER_SPEEDUPS": "0"})
    assert (on.stdout.strip(), off.stdout.strip()) == ("True", "False")
