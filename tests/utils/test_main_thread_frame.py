"""main_thread_frame: the frame the main thread is executing, found through threading's
main_thread() and sys._current_frames() as they are at the call."""

import sys
import threading

import pytest

from tamberlox.keldro.utils import frame_utils


def test_main_thread_frame_is_the_running_frame():
    assert frame_utils.main_thread_frame() is sys._getframe()


def test_main_thread_frame_follows_a_patched_main_thread(monkeypatch):
    found = []
    ready = threading.Event()
    release = threading.Event()

    def worker():
        found.append(sys._getframe())
        ready.set()
        release.wait(30)

    thread = threading.Thread(target=worker)
    thread.start()
    ready.wait(30)
    try:
        monkeypatch.setattr(threading, "main_thread", lambda: thread)
        frame = frame_utils.main_thread_frame()
        # The worker waits for its release, called from its own frame.
        while frame is not None and frame is not found[0]:
            frame = frame.f_back
        assert frame is found[0]
    finally:
        monkeypatch.undo()
        release.set()
        thread.join()


@pytest.mark.parametrize("ident", [0, None])
def test_an_unset_main_thread_ident_is_an_assertion_error(monkeypatch, ident):
    monkeypatch.setattr(threading.Thread, "ident", property(lambda self: ident), raising=True)
    with pytest.raises(AssertionError):
        frame_utils.main_thread_frame()
