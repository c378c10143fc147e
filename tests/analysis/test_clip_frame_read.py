"""The differ finds the running module frame through main_thread_frame, which reads the calling
thread's own frame while sys._current_frames is the interpreter's builtin: a function put in its
place, even before the system loads, and an audit hook must be met as the call meets them."""

import pytest

from support.child import run_python

CASES = {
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
    "frame not kept": """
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


@pytest.mark.parametrize("code", CASES.values(), ids=CASES.keys())
def test_main_thread_frame_as_the_builtin_answers(code):
    assert run_python(code).stdout.strip() == "True"
