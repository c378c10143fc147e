"""Which files the watcher selects: the watched and ignored locations of the configuration and
the settings, the default exclusions, and the events its filter lets through."""

import os
from pathlib import Path

import pytest
from watchdog.events import (
    FileClosedEvent,
    FileCreatedEvent,
    FileModifiedEvent,
    FileMovedEvent,
    FileOpenedEvent,
)

from support.file_watchers import RecordingHooks, StandInCore
from tamberlox.keldro.core.file_watcher import FileWatcher
from tamberlox.keldro.environ import env


@pytest.fixture
def settings(monkeypatch):
    monkeypatch.setattr(env, "watch_cwd", False)
    monkeypatch.setattr(env, "tamberloxpath", "")
    return env


def make_watcher(core):
    return FileWatcher(core=core, hooks=RecordingHooks().hooks())


def touch(path, text="x = 1\n"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


@pytest.mark.parametrize("name, selected", [
    ("x.py", True),
    ("sub/deeper/x.py", True),
    (".x.py", False),
    ("sub/.x.py", False),
    (".hidden/x.py", False),
    ("venv/x.py", False),
    ("sub/venv/x.py", False),
    ("x.txt", False),
    ("x.py~", False),
    ("tamberlox_config.py", False),
    ("sub/tamberlox_config.py", False),
])
def test_default_selection_below_a_watched_directory(tmp_path, settings, name, selected):
    watcher = make_watcher(StandInCore(tmp_path, watched=[tmp_path]))
    assert watcher.is_selected(touch(tmp_path / name)) is selected


def test_relative_and_absolute_configuration_paths_select_alike(tmp_path, settings, monkeypatch):
    monkeypatch.chdir(tmp_path)
    module = touch(tmp_path / "proj" / "pkg" / "mod.py")
    for entry in ("proj", str(tmp_path / "proj"), Path("proj"), "./proj/../proj"):
        watcher = make_watcher(StandInCore(tmp_path, watched=[entry]))
        assert watcher.watched_paths == [tmp_path / "proj"]
        assert watcher.is_selected(module)
        assert watcher.is_selected(Path("proj/pkg/mod.py"))
        assert not watcher.is_selected(touch(tmp_path / "other.py"))


def test_a_single_watched_file(tmp_path, settings):
    watched = touch(tmp_path / "app.py")
    neighbour = touch(tmp_path / "lib.py")
    watcher = make_watcher(StandInCore(tmp_path, watched=[watched]))
    assert watcher.include_globs == [str(watched)]
    assert watcher.is_selected(watched)
    assert not watcher.is_selected(neighbour)
    assert [watch.path for watch in watcher.observer._watches] == [str(tmp_path)]


def test_a_missing_watched_path_warns_and_still_gives_patterns(tmp_path, settings, capfd):
    missing = tmp_path / "nowhere"
    watcher = make_watcher(StandInCore(tmp_path, watched=[missing], extensions=["html"]))
    assert watcher.include_globs == [str(missing / "**/*.py"), str(missing / "**/*.html")]
    assert not watcher.observer._watches
    assert "selected to be watched but does not exit" in capfd.readouterr().err


@pytest.mark.parametrize("ignored, name, selected", [
    ("skip", "skip/a.py", False),
    ("skip", "skip/deep/a.py", False),
    ("skip", "skipped.py", True),
    ("one.py", "one.py", False),
    ("one.py", "two.py", True),
    ("gone.py", "gone.py", False),
])
def test_ignored_paths(tmp_path, settings, ignored, name, selected):
    touch(tmp_path / "skip" / "deep" / "a.py")
    touch(tmp_path / "skip" / "a.py")
    for other in ("skipped.py", "one.py", "two.py"):
        touch(tmp_path / other)
    watcher = make_watcher(StandInCore(tmp_path, watched=[tmp_path], ignored=[tmp_path / ignored]))
    path = tmp_path / name
    if not path.exists():
        touch(path)
    assert watcher.is_selected(path) is selected


def test_added_extensions_and_paths_change_the_patterns(tmp_path, settings):
    page = touch(tmp_path / "templates" / "page.html")
    watcher = make_watcher(StandInCore(tmp_path, watched=[tmp_path]))
    assert not watcher.is_selected(page)
    watcher.add_watched_extension("html")
    assert watcher.is_selected(page)
    watcher.add_ignored_path(tmp_path / "templates")
    assert not watcher.is_selected(page)
    elsewhere = touch(tmp_path.parent / (tmp_path.name + "-more") / "m.py")
    watcher.add_watched_path(elsewhere.parent)
    assert watcher.is_selected(elsewhere)


def test_watch_cwd_and_tamberloxpath(tmp_path, monkeypatch):
    first, second, work = (tmp_path / name for name in ("first", "second", "work"))
    for folder in (first, second, work):
        folder.mkdir()
    monkeypatch.chdir(work)
    cases = [
        (True, "", [work]),
        (False, "", []),
        (False, f"{first}:{second}", [first, second]),
        (False, f"{first}::{second}", [first, second]),
        (False, f"{first}:{second}:", [first, second]),
        (False, f"{first}:{tmp_path / 'missing'}", [first]),
        (False, f"{first}::{second}:", sorted([first, second, work])),
    ]
    for watch_cwd, extra, expected in cases:
        monkeypatch.setattr(env, "watch_cwd", watch_cwd)
        monkeypatch.setattr(env, "tamberloxpath", extra)
        watcher = make_watcher(StandInCore(tmp_path))
        assert watcher.watched_paths == expected, (watch_cwd, extra)
        assert sorted(Path(w.path) for w in watcher.observer._watches) == sorted(expected)


def test_watchers_are_equal_only_to_themselves(tmp_path, settings):
    core = StandInCore(tmp_path, watched=[tmp_path])
    first, second = make_watcher(core), make_watcher(core)
    assert first != second and first == first
    assert hash(first) == hash(second) == hash(core.root)
    assert len({first, second}) == 2


class QueueSpy:
    def __init__(self):
        self.events = []

    def add(self, event):
        self.events.append(event)


@pytest.mark.parametrize("make_event, queued", [
    (lambda d: FileModifiedEvent(str(d / "m.py")), True),
    (lambda d: FileCreatedEvent(str(d / "m.py")), True),
    (lambda d: FileOpenedEvent(str(d / "m.py")), False),
    (lambda d: FileClosedEvent(str(d / "m.py")), False),
    (lambda d: FileModifiedEvent(str(d / "m.txt")), False),
    # A save that renames a temporary file over the module: its destination is selected.
    (lambda d: FileMovedEvent(str(d / ".m.py.swp"), str(d / "m.py")), True),
    (lambda d: FileMovedEvent(str(d / "m.py"), str(d / "m.py.bak")), True),
    (lambda d: FileMovedEvent(str(d / ".a.swp"), str(d / ".b.swp")), False),
])
def test_the_event_filter(tmp_path, settings, make_event, queued):
    watcher = make_watcher(StandInCore(tmp_path, watched=[tmp_path]))
    watcher.event_queue = QueueSpy()
    event = make_event(tmp_path)
    watcher.dispatch(event)
    assert watcher.event_queue.events == ([event] if queued else [])


def test_a_failing_selection_drops_the_event_only(tmp_path, settings):
    watcher = make_watcher(StandInCore(tmp_path, watched=[tmp_path]))
    watcher.event_queue = QueueSpy()
    watcher.dispatch(FileModifiedEvent("\0bad"))
    good = FileModifiedEvent(str(tmp_path / "m.py"))
    watcher.dispatch(good)
    assert watcher.event_queue.events == [good]


def test_printed_patterns(tmp_path, settings, monkeypatch, capfd):
    watcher = make_watcher(StandInCore(tmp_path, watched=[tmp_path, tmp_path], extensions=["txt"]))
    capfd.readouterr()
    monkeypatch.setattr(env, "print_logo", False)
    watcher.print_watched_patterns(3)
    assert capfd.readouterr().out == ""
    monkeypatch.setattr(env, "print_logo", True)
    watcher.print_watched_patterns(3)
    out = capfd.readouterr().out
    assert "Loaded 3 watched modules so far from paths:" in out
    assert out.count(" - ") == 2
    assert out.index(str(tmp_path / "**/*.py")) < out.index(str(tmp_path / "**/*.txt"))
    # The Core's name for the same print.
    watcher.print_watched_paths(3)
    assert capfd.readouterr().out == out


@pytest.mark.parametrize("name, selected", [
    ("pkg/real.py", True),
    ("pkg/out.py", False),  # a link to a module outside the watched directory
    ("pkg/gone.py", True),  # no longer there: a deleted file's event
    ("pkg/../pkg/real.py", True),
    ("linked/outer.py", False),  # below a linked directory that points outside
    ("pkg/in.py", True),  # a link whose target is watched, named .py
    ("pkg/in.txt", True),  # judged by the target's name, not the link's
])
def test_links_are_followed_for_each_path_asked(tmp_path, settings, name, selected):
    watched, outside = tmp_path / "watched", tmp_path / "outside"
    touch(outside / "outer.py")
    touch(watched / "pkg" / "real.py")
    (watched / "pkg" / "out.py").symlink_to(outside / "outer.py")
    (watched / "pkg" / "in.py").symlink_to(watched / "pkg" / "real.py")
    (watched / "pkg" / "in.txt").symlink_to(watched / "pkg" / "real.py")
    (watched / "linked").symlink_to(outside, target_is_directory=True)
    watcher = make_watcher(StandInCore(tmp_path, watched=[watched]))
    # Neighbours asked first and the path asked twice: what one answer learnt of a directory
    # does not leak into the answer for another name in it.
    for neighbour in ("pkg/real.py", "pkg/out.py", "linked/outer.py"):
        watcher.is_selected(watched / neighbour)
    assert [watcher.is_selected(watched / name) for _ in range(2)] == [selected] * 2


def test_a_watched_directory_reached_through_a_link(tmp_path, settings):
    real = tmp_path / "real"
    module = touch(real / "m.py")
    (tmp_path / "alias").symlink_to(real, target_is_directory=True)
    watcher = make_watcher(StandInCore(tmp_path, watched=[tmp_path / "alias"]))
    assert watcher.watched_paths == [real]
    assert watcher.is_selected(tmp_path / "alias" / "m.py")
    assert watcher.is_selected(module)


def test_patterns_assigned_directly_are_the_ones_matched(tmp_path, settings):
    module = touch(tmp_path / "m.py")
    watcher = make_watcher(StandInCore(tmp_path, watched=[tmp_path]))
    assert watcher.is_selected(module)
    watcher.exclude_globs = [str(tmp_path / "*.py")]
    assert not watcher.is_selected(module)
    watcher.exclude_globs = []
    watcher.include_globs = [str(tmp_path / "other" / "*.py")]
    assert not watcher.is_selected(module)
    watcher.build_globs()
    assert watcher.is_selected(module)
