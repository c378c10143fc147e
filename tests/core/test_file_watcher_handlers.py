"""The watcher's "event-handler" threads: hooks run one at a time and in order on a thread that
stays for the next one, a hook that hangs does not hold back the next beyond the wait, and the
program's exit ends an idle handler thread."""

import threading
from pathlib import Path

import pytest

import tamberlox.watcher_threads as watcher_threads
from support.child import run_python
from support.file_watchers import RecordingHooks, StandInCore, wait_until
from tamberlox.keldro.core.file_watcher import FileWatcher
from tamberlox.keldro.environ import env


@pytest.fixture
def watcher(tmp_path, monkeypatch):
    monkeypatch.setattr(env, "watch_cwd", False)
    monkeypatch.setattr(env, "tamberloxpath", "")
    made = FileWatcher(core=StandInCore(tmp_path, watched=[tmp_path]),
                       hooks=RecordingHooks().hooks())
    yield made
    if made.handler_thread is not None:
        watcher_threads.retire(made.handler_thread)
        made.handler_thread.join(30)


def test_hooks_handed_over_in_a_row_run_in_order_on_one_thread(watcher):
    seen = []
    done = threading.Event()

    def hook(path):
        seen.append((path, threading.current_thread()))
        if len(seen) == 5:
            done.set()

    for number in range(5):
        watcher.run_handler(hook, Path(str(number)))
        # Each one after the one before it ran, once the thread waits for work again.
        wait_until(lambda: len(seen) == number + 1 and watcher.handler_thread.idle.is_set())
    assert done.wait(30)
    assert [path for path, _ in seen] == [Path(str(n)) for n in range(5)]
    threads = {thread for _, thread in seen}
    assert len(threads) == 1
    (thread,) = threads
    assert thread.name == "tamberlox-event-handler" and thread.daemon
    assert watcher.handler_thread is thread


def test_stopping_the_watcher_ends_its_idle_handler_thread(watcher):
    ran = []
    watcher.run_handler(ran.append, Path("one"))
    wait_until(lambda: ran and watcher.handler_thread.idle.is_set())
    thread = watcher.handler_thread
    watcher.stop()
    thread.join(30)
    assert not thread.is_alive()


def test_hooks_handed_over_while_one_runs_wait_for_it_in_order(watcher):
    release = threading.Event()
    order = []
    lock = threading.Lock()

    def hook(path):
        with lock:
            order.append(("start", path))
        if path == Path("a"):
            release.wait(30)
        with lock:
            order.append(("end", path))

    watcher.run_handler(hook, Path("a"))
    wait_until(lambda: order == [("start", Path("a"))])
    watcher.run_handler(hook, Path("b"))
    watcher.run_handler(hook, Path("c"))
    assert order == [("start", Path("a"))]
    release.set()
    wait_until(lambda: len(order) == 6)
    assert order == [(step, Path(p)) for p in "abc" for step in ("start", "end")]


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("blocking", ["hangs", "raises then hangs"])
def test_a_hook_that_hangs_holds_back_the_next_only_for_the_wait(watcher, monkeypatch, blocking):
    monkeypatch.setattr(watcher_threads, "PREVIOUS_HANDLER_WAIT", 0.1)
    release = threading.Event()
    ran = []

    def hanging(path):
        ran.append(path)
        release.wait(30)

    def failing(path):
        ran.append(path)
        raise RuntimeError("hook failed")

    try:
        if blocking == "raises then hangs":
            watcher.run_handler(failing, Path("failed"))
            wait_until(lambda: ran == [Path("failed")])
        watcher.run_handler(hanging, Path("hung"))
        wait_until(lambda: Path("hung") in ran)
        hung_thread = watcher.handler_thread
        watcher.run_handler(ran.append, Path("next"))
        # Waits for the thread to wait for work again too: else the next hook gets a new one.
        wait_until(lambda: Path("next") in ran and watcher.handler_thread.idle.is_set())
        assert hung_thread.is_alive()
        later_thread = watcher.handler_thread
        assert later_thread is not hung_thread
        watcher.run_handler(ran.append, Path("later"))
        wait_until(lambda: Path("later") in ran)
        assert watcher.handler_thread is later_thread
    finally:
        release.set()
    # The thread that hung was taken over: it ends once its hook returns.
    hung_thread.join(30)
    assert not hung_thread.is_alive()


EXIT_PROGRAM = """
import atexit, sys
from pathlib import Path
sys.path.insert(0, {support!r})
from support.file_watchers import RecordingHooks, StandInCore, wait_until
from tamberlox.keldro.core.file_watcher import FileWatcher
from tamberlox.keldro.environ import env
env.watch_cwd = False
root = Path.cwd()
watcher = FileWatcher(core=StandInCore(root, watched=[root]), hooks=RecordingHooks().hooks())
watcher.start()
ran = []
watcher.run_handler(ran.append, root / "a.py")
wait_until(lambda: ran)
thread = watcher.handler_thread
# Runs after threading's exit steps, the watcher's among them.
atexit.register(lambda: print("handler alive at exit:", thread.is_alive()))
print("ran", len(ran))
{ending}
"""


@pytest.mark.parametrize("ending", ["", "raise SystemExit(0)"])
def test_the_exit_ends_the_idle_handler_thread(tmp_path, home, ending):
    support = str(Path(__file__).parents[1])
    result = run_python(EXIT_PROGRAM.format(support=support, ending=ending), cwd=tmp_path)
    assert result.stdout.split("\n")[:2] == ["ran 1", "handler alive at exit: False"]
    assert "Traceback" not in result.stderr and "Fatal" not in result.stderr
