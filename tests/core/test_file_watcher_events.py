"""Saves seen through the real observer (inotify), routed by the event queue to the Core's
hooks: every way an editor saves, every path of a batch, and the processor slot."""

import os
import threading
from pathlib import Path

import pytest
from watchdog.events import FileModifiedEvent

from support.child import run_python
from support.file_watchers import RecordingHooks, StandInCore, wait_until
from support.module_models import make_model, write_source
from tamberlox.keldro.core.file_watcher import EventQueue, FileWatcher
from tamberlox.keldro.environ import env


@pytest.fixture
def project(tmp_path, monkeypatch):
    monkeypatch.setattr(env, "watch_cwd", False)
    monkeypatch.setattr(env, "tamberloxpath", "")
    monkeypatch.setattr(EventQueue, "merge_events_period", 0.05)
    return tmp_path


@pytest.fixture
def watched(project):
    """A started watcher of the project with one loaded module, and its recorded hooks."""
    recorder = RecordingHooks()
    core = StandInCore(project, watched=[project], extensions=["txt", "PY"])
    module = write_source(project / "pkg" / "mod.py", "x = 1\n")
    core.module_info.add(make_model(module))
    watcher = FileWatcher(core=core, hooks=recorder.hooks())
    watcher.start()
    yield watcher, recorder, module
    watcher.stop()
    watcher.observer.join(10)


def save(path, text):
    """Saves as an editor that renames a hidden temporary file over the file does, so the file
    is never seen half written."""
    temporary = path.with_name(f".{path.name}.tmp")
    temporary.write_text(text)
    os.replace(temporary, path)


def sentinel_seen(watcher, recorder, name):
    """Saves two files that are not loaded, one after the other's hook ran: a batch hands its
    newest path on first, but the second save's handler waits for every handler before it, so
    each save made before has been routed and its hook has run by then."""
    for round in (1, 2):
        path = watcher.core.root / f"{name}_{round}.py"
        save(path, f"# {name}\n")
        wait_until(lambda: recorder.seen("on_not_loaded_modified", path))


def test_a_write_in_place(watched):
    watcher, recorder, module = watched
    module.write_text("x = 2\n")
    wait_until(lambda: recorder.seen("on_modified", module))


def test_reading_watched_files_sends_the_observer_nothing(watched):
    # Every import reads its file; the observer's threads would wake, and take the interpreter
    # lock, for each read if the kernel reported the file's opening and closing.
    watcher, recorder, module = watched
    types = []
    dispatch = watcher.dispatch
    watcher.dispatch = lambda event: (types.append(event.event_type), dispatch(event))[1]
    for _ in range(5):
        module.read_bytes()
        list((watcher.core.root / "pkg").iterdir())
    sentinel_seen(watcher, recorder, "after_reads")
    assert "modified" in types
    assert not {"opened", "closed_no_write"} & set(types)


def test_a_rename_over_the_module(watched):
    watcher, recorder, module = watched
    temporary = module.with_name("mod.py.tmp123.py")
    temporary.write_text("x = 3\n")
    os.replace(temporary, module)
    wait_until(lambda: recorder.seen("on_modified", module))
    sentinel_seen(watcher, recorder, "after_rename")
    assert recorder.for_path(temporary) in ([], ["on_not_loaded_modified"])


def test_a_delete_followed_by_a_create(watched):
    watcher, recorder, module = watched
    module.unlink()
    module.write_text("x = 4\n")
    wait_until(lambda: recorder.seen("on_modified", module))


def test_the_same_bytes_saved_again_run_no_hook(watched):
    watcher, recorder, module = watched
    module.write_bytes(module.read_bytes())
    sentinel_seen(watcher, recorder, "after_same")
    assert recorder.for_path(module) == []


def test_deleting_a_module_and_another_file(watched):
    watcher, recorder, module = watched
    loose = watcher.core.root / "loose.py"
    save(loose, "y = 1\n")
    wait_until(lambda: recorder.seen("on_not_loaded_modified", loose))
    loose.unlink()
    module.unlink()
    wait_until(lambda: recorder.seen("on_deleted", module))
    sentinel_seen(watcher, recorder, "after_delete")
    assert recorder.for_path(loose) == ["on_not_loaded_modified"]


@pytest.mark.parametrize("name, texts, hooks", [
    ("notes.txt", ["a", "b"], ["on_other_file_modified", "on_other_file_modified"]),
    ("script.py", ["a = 1"], ["on_not_loaded_modified"]),
    ("upper.PY", ["a = 1"], ["on_other_file_modified"]),
    ("blank.py", ["  \n\n"], []),
    ("spaced.txt", ["a", "\n a  \n"], ["on_other_file_modified"]),
])
def test_files_that_are_not_loaded(watched, name, texts, hooks):
    watcher, recorder, module = watched
    path = watcher.core.root / name
    for number, text in enumerate(texts):
        save(path, text)
        sentinel_seen(watcher, recorder, f"after_{number}")
    assert recorder.for_path(path) == hooks


def direct_queue(project, recorder, loaded=()):
    core = StandInCore(project, watched=[project])
    for module in loaded:
        core.module_info.add(make_model(module))
    return FileWatcher(core=core, hooks=recorder.hooks()).event_queue


def test_every_path_of_a_batch_is_handled_newest_first(project):
    recorder = RecordingHooks()
    modules = [write_source(project / f"m{n}.py", "x = 1\n") for n in range(3)]
    queue = direct_queue(project, recorder, modules)
    for module in modules:
        module.write_text("x = 2\n")
        queue.pending.insert(0, FileModifiedEvent(str(module)))
    queue.drain()
    wait_until(lambda: len(recorder.calls) == 3)
    assert recorder.calls == [("on_modified", m) for m in reversed(modules)]


def test_an_event_added_while_draining_is_routed(project):
    recorder = RecordingHooks()
    first, late = project / "first.py", project / "late.py"
    first.write_text("a = 1\n")
    late.write_text("b = 1\n")
    queue = direct_queue(project, recorder)
    original = queue.route_deleted

    def arriving(events, path=None):
        if Path(path) == first:
            queue.add(FileModifiedEvent(str(late)))
        return original(events, path)

    queue.route_deleted = arriving
    queue.add(FileModifiedEvent(str(first)))
    wait_until(lambda: recorder.seen("on_not_loaded_modified", late))
    assert recorder.seen("on_not_loaded_modified", first)


def test_a_failing_path_neither_stops_the_batch_nor_holds_the_slot(project):
    recorder = RecordingHooks()
    broken, good = project / "broken.py", project / "good.py"
    broken.write_bytes(b"\xff\xfe not utf-8")
    good.write_text("g = 1\n")
    queue = direct_queue(project, recorder)
    queue.pending[:] = [FileModifiedEvent(str(broken)), FileModifiedEvent(str(good))]
    queue.drain()
    assert queue.processor is None
    wait_until(lambda: recorder.seen("on_not_loaded_modified", good))
    later = project / "later.py"
    later.write_text("l = 1\n")
    queue.add(FileModifiedEvent(str(later)))
    wait_until(lambda: recorder.seen("on_not_loaded_modified", later))


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_a_handler_waits_for_the_one_before_it(project):
    release = threading.Event()
    order = []

    def slow(path):
        order.append(("slow", path))
        release.wait(30)

    def failing(path):
        order.append(("failing", path))
        raise RuntimeError("hook failed")

    queue = direct_queue(project, RecordingHooks())
    watcher = queue.file_watcher
    watcher.run_handler(slow, Path("a"))
    wait_until(lambda: order == [("slow", Path("a"))])
    watcher.run_handler(failing, Path("b"))
    assert order == [("slow", Path("a"))]
    release.set()
    wait_until(lambda: len(order) == 2)
    watcher.run_handler(order.append, Path("c"))
    wait_until(lambda: Path("c") in order)
    assert watcher.handler_thread.name == "tamberlox-event-handler"


def test_join_processor_needs_a_processor(project):
    queue = direct_queue(project, RecordingHooks())
    with pytest.raises(AssertionError):
        queue.join_processor()


def test_the_merge_period_is_read_from_the_environment():
    result = run_python(
        """
        from tamberlox.keldro.core.file_watcher import EventQueue
        print(EventQueue.merge_events_period)
        """,
        env={"KV_MERGE_EVENTS_PERIOD": "0.25"},
    )
    assert result.stdout.strip() == "0.25"


EXIT_PROGRAM = """
import os, sys
from pathlib import Path
sys.path.insert(0, {support!r})
from support.file_watchers import RecordingHooks, StandInCore
from tamberlox.keldro.core.file_watcher import EventQueue, FileWatcher
from tamberlox.keldro.environ import env
env.watch_cwd = False
EventQueue.merge_events_period = 30.0
root = Path.cwd()
watcher = FileWatcher(core=StandInCore(root, watched=[root]), hooks=RecordingHooks().hooks())
{start}
(root / "m.py").write_text("x = 1")
import time
deadline = time.monotonic() + 30
while watcher.event_queue.processor is None and time.monotonic() < deadline:
    time.sleep(0.01)
print("pending" if watcher.event_queue.processor else "none")
"""


def test_the_program_ends_cleanly_with_a_running_watcher(tmp_path, home):
    support = str(Path(__file__).parents[1])
    result = run_python(EXIT_PROGRAM.format(support=support, start="watcher.start()"),
                        cwd=tmp_path)
    assert result.stdout.strip() == "pending"
    assert "Fatal" not in result.stderr and "Traceback" not in result.stderr


@pytest.mark.parametrize("error, code, shown", [
    ('OSError(24, "inotify instance limit reached")', 1, "inotify instance limit reached"),
    ('OSError(28, "inotify watch limit reached")', 0, ""),
])
def test_failures_to_start_the_observer(tmp_path, home, error, code, shown):
    start = f"""
def failing():
    raise {error}
watcher.observer.start = failing
watcher.start()
print("started")
raise SystemExit(0)
"""
    support = str(Path(__file__).parents[1])
    result = run_python(EXIT_PROGRAM.format(support=support, start=start), cwd=tmp_path,
                        check=False)
    assert result.returncode == code
    assert shown in result.stderr
    assert ("started" in result.stdout) is (code == 0)
