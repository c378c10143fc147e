"""The search for the frame that runs a module's body: module_frame walks the main thread's stack
outward and takes the innermost frame of the file's module body that is neither the system's own
nor the debugger's; main_thread_frame answers as sys._current_frames does, whatever takes its
place."""

import functools
import sys
import threading
import types
from pathlib import Path

import pytest
import tamberlox

from support.child import run_python
from tamberlox.keldro.utils import frame_utils

APP_FILE = "/dev/app/main.py"
OWN_FILE = str(Path(tamberlox.__file__).parent / "keldro_fake_own.py")
DEBUGGER_FILE = "/opt/ide/pydevd/pydevd_runner.py"


class Text(str):
    """A path given as a text of a subclass of str."""


INNER = """
from tamberlox.keldro.utils import frame_utils
found = frame_utils.module_frame(wanted)
"""
OUTER = "exec(compile(inner_body, inner_file, 'exec'), inner)\n"


def search(wanted, outer_file, inner_file):
    inner = {"wanted": wanted}
    outer = {"inner_body": INNER, "inner_file": inner_file, "inner": inner}
    exec(compile(OUTER, outer_file, "exec"), outer)
    return inner["found"], outer, inner


@pytest.mark.parametrize("as_text", [str, Text, Path], ids=["exact", "subclass", "path"])
@pytest.mark.parametrize(
    "wanted, outer_file, inner_file, expected",
    [
        (APP_FILE, APP_FILE, APP_FILE, "inner"),  # the innermost module body wins
        (APP_FILE, APP_FILE, "/dev/app/other.py", "outer"),
        (APP_FILE, APP_FILE, OWN_FILE, "outer"),
        (OWN_FILE, OWN_FILE, OWN_FILE, None),  # the system's own frames are skipped
        (DEBUGGER_FILE, DEBUGGER_FILE, DEBUGGER_FILE, None),  # and the debugger's
        ("/dev/app", APP_FILE, APP_FILE, None),
    ],
)
def test_module_frame_is_the_innermost_module_body_of_the_file(as_text, wanted, outer_file,
                                                                 inner_file, expected):
    found, outer, inner = search(as_text(wanted), outer_file, inner_file)
    if expected is None:
        assert found is None
    else:
        assert found.f_code.co_name == "<module>"
        assert found.f_globals is {"inner": inner, "outer": outer}[expected]


def replaced_current_frames(monkeypatch):
    # No Python frame of its own, so the frames it reports are the ones the builtin would.
    monkeypatch.setattr(sys, "_current_frames", functools.partial(sys._current_frames))


@pytest.mark.parametrize("replace", [False, True], ids=["builtin", "replaced"])
def test_main_thread_frame_is_the_calling_frame_of_the_main_thread(monkeypatch, replace):
    if replace:
        replaced_current_frames(monkeypatch)
    assert frame_utils.main_thread_frame() is sys._getframe()


@pytest.mark.parametrize("replace", [False, True], ids=["builtin", "replaced"])
def test_main_thread_without_frame_raises_key_error(monkeypatch, replace):
    if replace:
        replaced_current_frames(monkeypatch)
    unknown = max(sys._current_frames()) + 1
    monkeypatch.setattr(threading, "main_thread", lambda: types.SimpleNamespace(ident=unknown))
    with pytest.raises(KeyError) as raised:
        frame_utils.main_thread_frame()
    assert raised.value.args == (unknown,)


def test_main_thread_frame_honours_a_replaced_current_frames(monkeypatch):
    ident = threading.main_thread().ident
    marker = object()
    monkeypatch.setattr(sys, "_current_frames", lambda: {ident: marker})
    assert frame_utils.main_thread_frame() is marker


def test_main_thread_frame_raises_the_audit_event():
    result = run_python(
        """
        import sys
        from tamberlox.keldro.utils import frame_utils
        seen = []
        sys.addaudithook(lambda event, args: seen.append(event))
        frame_utils.main_thread_frame()
        print(seen.count("sys._current_frames"))
        """
    )
    assert result.stdout.strip() == "1"


@pytest.mark.parametrize("as_text", [str, Text], ids=["exact", "subclass"])
def test_frames_of_other_files_are_passed_without_the_skip_tests(as_text):
    # The debugger test cannot read a file name with a lone surrogate; the search meets that name
    # only in a frame of the file it looks for.
    found, outer, _ = search(as_text(APP_FILE), APP_FILE, "/dev/app/\udcff.py")
    assert found.f_globals is outer


# Each run in a child, printing True: a replacement of sys._current_frames before the system
# loads, an audit hook that refuses, and a call that keeps no frame alive.
MAIN_THREAD_FRAME_CASES = {
    "replaced before load": """
        import sys, threading
        marker = object()
        sys._current_frames = lambda: {threading.main_thread().ident: marker}
        from tamberlox.keldro.utils import frame_utils
        print(frame_utils.main_thread_frame() is marker)
        """,
    "own frame": """
        import sys
        from tamberlox.keldro.utils import frame_utils
        print(frame_utils.main_thread_frame() is sys._getframe())
        """,
    "refusing audit hook": """
        import sys
        from tamberlox.keldro.utils import frame_utils
        def refuse(event, args):
            if event == "sys._current_frames":
                raise PermissionError(event)
        sys.addaudithook(refuse)
        try:
            frame_utils.main_thread_frame()
        except PermissionError as error:
            print(error.args == ("sys._current_frames",))
        """,
    "no frame held alive": """
        import sys
        from tamberlox.keldro.utils import frame_utils
        def probe():
            frame = sys._getframe()
            before = sys.getrefcount(frame)
            for _ in range(5):
                frame_utils.main_thread_frame()
            return sys.getrefcount(frame) == before
        print(probe())
        """,
}


@pytest.mark.parametrize("code", MAIN_THREAD_FRAME_CASES.values(), ids=MAIN_THREAD_FRAME_CASES)
def test_main_thread_frame_as_sys_current_frames_answers(code):
    assert run_python(code).stdout.strip() == "True"
