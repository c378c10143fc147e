"""The debugger bridge: attached only when a loaded pydevd has a global debugger, which the
bridge never imports itself."""

import sys
import types
from pathlib import Path

import pytest

from support.child import run_python
from tamberlox.keldro.debugger.debugger_bridge import (
    DebuggerBridge,
    DebuggerBridgeError,
    DebuggerHooks,
)

HOOK_ALIASES = [
    ("return_hooks", "on_trace_return"),
    ("exception_hooks", "on_trace_exception"),
    ("call_hooks", "on_trace_call"),
    ("line_hooks", "on_trace_line"),
    ("resume_hooks", "on_thread_resume"),
    ("suspend_hooks", "on_debugger_suspend"),
]


class Breakpoint:
    def __init__(self, func_name):
        self.func_name = func_name


class FakeDebugger:
    def __init__(self, breakpoints):
        self.breakpoints = breakpoints


def fake_pydevd(monkeypatch, debugger):
    module = types.ModuleType("pydevd")
    module.get_global_debugger = lambda: debugger
    module.global_cache_frame_skips = {}
    monkeypatch.setitem(sys.modules, "pydevd", module)
    return module


@pytest.fixture
def no_pydevd(monkeypatch):
    monkeypatch.delitem(sys.modules, "pydevd", raising=False)


@pytest.fixture
def attached(monkeypatch):
    debugger = FakeDebugger({
        "/app/views.py": {10: Breakpoint("handler"), 20: Breakpoint("None")},
        "/app/models.py": {3: Breakpoint("save")},
    })
    fake_pydevd(monkeypatch, debugger)
    return debugger


def test_a_bridge_without_debugger(no_pydevd, records):
    bridge = DebuggerBridge()
    assert (bridge.is_debugging, bridge.py_db) == (False, None)
    assert bridge.breakpoint_files == set() and bridge.tracked_paths == set()
    assert (bridge.command_seq, bridge.trace_loop_cmd, bridge.known_breakpoints) == (0, None, {})
    assert isinstance(bridge.hooks, DebuggerHooks)
    assert all(getattr(bridge.hooks, field) == [] for field, _ in HOOK_ALIASES)
    assert records == []


def test_creating_the_bridge_never_imports_the_debugger(home):
    code = """
    import sys
    from tamberlox.keldro.debugger.debugger_bridge import DebuggerBridge
    bridge = DebuggerBridge()
    print(bridge.is_debugging, "pydevd" in sys.modules)
    """
    assert run_python(code).stdout.split() == ["False", "False"]


@pytest.mark.parametrize("field, alias", HOOK_ALIASES)
def test_hook_lists_are_read_under_both_names(field, alias):
    hooks = DebuggerHooks()
    callback = object()
    getattr(hooks, alias).append(callback)
    assert getattr(hooks, field) == [callback]
    assert getattr(DebuggerHooks(), field) == []  # each record has lists of its own


def test_a_loaded_pydevd_without_global_debugger_is_no_debugger(monkeypatch):
    fake_pydevd(monkeypatch, None)
    assert DebuggerBridge().is_debugging is False


def test_a_failing_debugger_lookup_is_no_debugger(monkeypatch):
    module = fake_pydevd(monkeypatch, None)

    def broken():
        raise RuntimeError("half torn down")

    module.get_global_debugger = broken
    assert DebuggerBridge().is_debugging is False


def test_an_attached_debugger(attached):
    bridge = DebuggerBridge()
    assert bridge.is_debugging and bridge.py_db is attached
    assert bridge.breakpoint_files == {Path("/app/views.py"), Path("/app/models.py")}
    assert bridge.pydevd_breakpoints() is attached.breakpoints
    assert bridge.line_breakpoints() is attached.breakpoints


def test_breakpoint_files_are_those_of_construction(attached):
    bridge = DebuggerBridge()
    attached.breakpoints["/app/new.py"] = {1: Breakpoint("f")}
    assert Path("/app/new.py") not in bridge.breakpoint_files
    assert Path("/app/new.py") in bridge.files_with_breakpoints()


@pytest.mark.parametrize("path, first, last, name, expected", [
    ("/app/views.py", 10, 15, "handler", True),
    ("/app/views.py", 1, 10, "handler", True),
    ("/app/views.py", 11, 30, "handler", False),
    ("/app/views.py", 1, 30, "other", False),
    ("/app/views.py", 20, 20, "None", True),
    ("/app/other.py", 1, 100, "handler", False),
])
def test_breakpoint_in_range(attached, path, first, last, name, expected):
    bridge = DebuggerBridge()
    assert bridge.has_breakpoint_in_range(path, first, last, name) is expected
    assert bridge.has_breakpoint(path, first, last, name) is expected


def test_command_numbers_are_even_and_rising():
    bridge = DebuggerBridge()
    assert [bridge.next_command_seq() for _ in range(3)] == [2, 4, 6]


def test_frames_to_skip_go_to_the_debugger_cache(monkeypatch):
    module = fake_pydevd(monkeypatch, None)
    member = types.SimpleNamespace(
        name="handler",
        block=types.SimpleNamespace(start_line=10),
        module=types.SimpleNamespace(file=Path("/app/views.py")),
    )
    DebuggerBridge().skip_member_frames(member)
    DebuggerBridge().trace_member(member)
    assert module.global_cache_frame_skips == {(10, "handler", "/app/views.py"): 1}


OPERATIONS = [
    ("pydevd_breakpoints", ()),
    ("has_breakpoint_in_range", ("/a.py", 1, 2, "f")),
    ("run_in_trace_loop", (lambda: None,)),
    ("get_threads", ()),
    ("get_thread_id", (None,)),
    ("find_thread", ("t1",)),
    ("resume_thread", (None,)),
    ("step_return", (None,)),
    ("set_next_statement", (42, None, "run")),
    ("set_breakpoint", (None,)),
    ("add_breakpoint", (None,)),
    ("run_and_break_in_line", (3, None, None)),
    ("run_to_line", (3, None, None)),
    ("skip_member_frames", (None,)),
]


@pytest.mark.parametrize("operation, arguments", OPERATIONS)
def test_operations_that_need_a_debugger_say_none_is_attached(no_pydevd, operation, arguments):
    with pytest.raises(DebuggerBridgeError, match="no debugger is attached"):
        getattr(DebuggerBridge(), operation)(*arguments)


@pytest.mark.parametrize("operation", ["run_in_trace_loop", "resume_thread", "set_breakpoint"])
def test_steering_an_attached_debugger_is_refused_clearly(attached, operation):
    with pytest.raises(DebuggerBridgeError, match="not supported yet"):
        getattr(DebuggerBridge(), operation)(None)


def test_waiting_for_an_idle_bridge_returns_at_once(no_pydevd):
    assert DebuggerBridge().wait_idle() is None


def test_the_error_is_an_ordinary_exception():
    assert issubclass(DebuggerBridgeError, Exception)
    assert str(DebuggerBridgeError("text")) == "text"
