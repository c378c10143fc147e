"""Frame and thread helpers: which frames are the developer's, scopes, threads, locals."""

import sys
import threading
import types
from pathlib import Path

import pytest
import tamberlox

from tamberlox.keldro.utils import frame_utils
from tamberlox.keldro.utils.frame_utils import first_user_frame

PRODUCT_DIR = Path(tamberlox.__file__).parent
OWN_FILE = str(PRODUCT_DIR / "keldro_fake_own.py")
DEBUGGER_FILE = "/opt/ide/pydevd/pydevd_runner.py"
BRIDGE_MODULE = "tamberlox.keldro.debugger.debugger_bridge"


def caller_in(filename, name="call"):
    """A function whose frames report `filename` and `name`: calls its argument."""
    namespace = {}
    source = f"def {name}(then):\n    return then()\n"
    exec(compile(source, filename, "exec"), namespace)
    return namespace[name]


def frame_in(filename, name="f"):
    """A real frame whose code file and function name are the given ones."""
    return caller_in(filename, name)(lambda: sys._getframe(1))


def stack_through(*filenames):
    """The innermost frame of a call chain through functions of the given files, outer first."""
    then = lambda: sys._getframe()  # noqa: E731
    for filename in reversed(filenames):
        then = (lambda call, inner: lambda: call(inner))(caller_in(filename), then)
    return then()


def files_of(frames, count):
    return [frame.f_code.co_filename for frame in frames][:count]


def test_exports():
    assert list(frame_utils.__all__) == [
        "first_user_frame",
        "main_thread_frame",
        "is_debugger_wait_frame",
        "is_debugger_frame",
        "locals_to_fast",
    ]


def test_walk_of_none_is_empty():
    assert list(first_user_frame(None)) == []


@pytest.mark.parametrize(
    "flags, expected",
    [
        ({}, ["/dev/inner.py", DEBUGGER_FILE, "/dev/outer.py"]),
        ({"skip_debugger": True}, ["/dev/inner.py", "/dev/outer.py"]),
        ({"skip_own": False}, ["/dev/inner.py", OWN_FILE, DEBUGGER_FILE, "/dev/outer.py"]),
    ],
)
def test_walk_skips_as_asked(flags, expected):
    innermost = stack_through("/dev/outer.py", DEBUGGER_FILE, OWN_FILE, "/dev/inner.py")
    walked = [f for f in first_user_frame(innermost, **flags) if f.f_code.co_filename != __file__]
    assert files_of(walked, len(expected)) == expected


class Untestable:
    """A frame whose tests fail: a walk that reaches it tests it too early."""

    @property
    def f_code(self):
        raise AssertionError("frame tested before it was asked for")


def test_walk_is_lazy():
    first = types.SimpleNamespace(
        f_code=types.SimpleNamespace(co_filename="/dev/a.py", co_name="a"), f_back=Untestable()
    )
    walk = first_user_frame(first)
    assert iter(walk) is walk
    assert next(walk) is first
    with pytest.raises(AssertionError, match="before it was asked for"):
        next(walk)


@pytest.mark.parametrize(
    "filename, is_debugger",
    [
        ("/x/pydevd/y.py", True),
        ("/x/pydev/y.py", True),
        ("/x/lib/pydevd", True),
        ("/x/pydevd_plugins/y.py", False),
        ("/x/mypydev/y.py", False),
        ("/x/pydevd.py", False),
        ("/x/y.py", False),
    ],
)
def test_debugger_frame_by_component(filename, is_debugger):
    assert frame_utils.is_debugger_frame(frame_in(filename)) is is_debugger


def test_debugger_bridge_file_counts_only_when_loaded(monkeypatch):
    bridge_file = "/opt/tamberlox-bridge/debugger_bridge.py"
    frame = frame_in(bridge_file)
    monkeypatch.delitem(sys.modules, BRIDGE_MODULE, raising=False)
    assert frame_utils.is_debugger_frame(frame) is False
    assert BRIDGE_MODULE not in sys.modules
    bridge = types.ModuleType(BRIDGE_MODULE)
    bridge.__file__ = bridge_file
    monkeypatch.setitem(sys.modules, BRIDGE_MODULE, bridge)
    assert frame_utils.is_debugger_frame(frame) is True
    assert frame_utils.is_debugger_frame(frame_in("/opt/other.py")) is False


@pytest.mark.parametrize(
    "filename, name, waits",
    [
        ("/x/pydevd.py", "do_wait_suspend", True),
        ("/x/pydevd.pyc", "_do_wait_suspend_x", True),
        ("/x/pydevd.py", "do_wait", False),
        ("/x/pydevd_other.py", "do_wait_suspend", False),
    ],
)
def test_debugger_wait_frame(filename, name, waits):
    assert frame_utils.is_debugger_wait_frame(frame_in(filename, name)) is waits


@pytest.mark.parametrize(
    "filename, name, is_importlib",
    [
        ("/any/file.py", "_call_with_frames_removed", True),
        ("<frozen importlib._bootstrap_external>", "exec_module", True),
        ("<frozen importlib._bootstrap>", "_load_unlocked", False),
        ("/x/importlib/_bootstrap_external.py", "exec_module", False),
    ],
)
def test_importlib_frame(filename, name, is_importlib):
    assert frame_utils.is_importlib_frame(frame_in(filename, name)) is is_importlib


def test_own_frame():
    assert frame_utils.is_own_frame(frame_in(OWN_FILE)) is True
    assert frame_utils.is_own_frame(sys._getframe()) is False


def test_main_thread_frame_is_the_current_frame_here():
    assert threading.current_thread() is threading.main_thread()
    assert frame_utils.main_thread_frame() is sys._getframe()


def test_main_thread_frame_from_another_thread():
    found = []
    thread = threading.Thread(target=lambda: found.append(frame_utils.main_thread_frame()))
    thread.start()
    thread.join()
    # The main thread was waiting in join, called from this test's frame.
    outward = []
    frame = found[0]
    while frame is not None:
        outward.append(frame)
        frame = frame.f_back
    assert sys._getframe() in outward[1:]


MODULE_BODY = """
from tamberlox.keldro.utils import frame_utils
found = frame_utils.module_frame(wanted)
"""


@pytest.mark.parametrize(
    "wanted, matches",
    [("/dev/app/main.py", True), ("app/main.py", False), ("/dev/app//main.py", False)],
)
def test_module_frame(wanted, matches):
    namespace = {"wanted": wanted}
    exec(compile(MODULE_BODY, "/dev/app/main.py", "exec"), namespace)
    found = namespace["found"]
    if matches:
        assert found.f_code.co_filename == "/dev/app/main.py"
        assert found.f_code.co_name == "<module>"
        assert found.f_globals is namespace
    else:
        assert found is None


def outer():
    x = "outer"
    only_outer = 1
    return middle()


def middle():
    x = "middle"
    only_middle = 2
    return {
        "named": frame_utils.frame_scope(sys._getframe(), "outer"),
        "missing": frame_utils.frame_scope(sys._getframe(), "not_on_stack"),
        "caller": frame_utils.caller_scope("outer"),
    }


def test_frame_scope_lays_outer_locals_over_inner_ones():
    scopes = outer()
    named = scopes["named"]
    assert named["x"] == "outer"
    assert (named["only_outer"], named["only_middle"]) == (1, 2)
    assert named["frame_utils"] is frame_utils
    assert scopes["caller"]["x"] == "outer" and "only_middle" in scopes["caller"]


def test_frame_scope_without_match_is_the_frame_alone():
    missing = outer()["missing"]
    assert missing["x"] == "middle"
    assert "only_outer" not in missing
    assert missing["outer"] is outer


def test_frame_scope_is_a_new_mapping():
    scope = frame_utils.frame_scope(sys._getframe(), "nothing")
    scope["added"] = 1
    assert "added" not in globals()


def test_thread_of_frame_finds_the_running_thread():
    entered, leave = threading.Event(), threading.Event()
    frames = []

    def work():
        frames.append(sys._getframe())
        entered.set()
        leave.wait()

    thread = threading.Thread(target=work, daemon=True)
    thread.start()
    entered.wait()
    try:
        assert frame_utils.thread_of_frame(frames[0]) is thread
        assert frame_utils.thread_of_frame(sys._getframe()) is threading.current_thread()
    finally:
        leave.set()
        thread.join()


def test_thread_of_finished_frame_fails():
    def returned():
        return sys._getframe()

    frame = returned()
    with pytest.raises(RuntimeError) as failure:
        frame_utils.thread_of_frame(frame)
    message = str(failure.value)
    assert message.startswith('Could not retrieve thread from frame "') and message.endswith('"')
    sanitizer = getattr(sys.modules.get("tamberlox.keldro.telemetry.sanitizer"), "sanitizer", None)
    if sanitizer is not None:
        assert message == f'Could not retrieve thread from frame "{sanitizer.name("returned")}"'


def test_locals_to_fast_writes_back_and_clears():
    def body():
        changed = 1
        dropped = 2
        frame = sys._getframe()
        # Each read of f_locals refreshes it from the frame: change one snapshot only.
        snapshot = frame.f_locals
        snapshot["changed"] = 10
        del snapshot["dropped"]
        frame_utils.locals_to_fast(frame)
        try:
            dropped
        except UnboundLocalError:
            return changed, "cleared"
        return changed, dropped

    assert body() == (10, "cleared")


def test_locals_to_fast_rejects_other_objects():
    with pytest.raises(TypeError):
        frame_utils.locals_to_fast(object())
