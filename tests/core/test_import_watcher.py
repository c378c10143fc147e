"""The import watcher: one report of the module count once imports have settled, the many-files
warning once, and a thread that ends cleanly, also when the interpreter exits under it."""

import threading
import time

import pytest

from support.child import run_python
from tamberlox.keldro.core.core import ImportWatcherThread
from tamberlox.watcher_threads import watch_imports
from tamberlox.keldro.foundation.constants import MANY_FILES_THRESHOLD, messages

WAIT = 30  # seconds: a generous bound for an outcome, never a measured figure
FAR_FUTURE = 10**12  # a last import time that no quiet period can follow


class Reports:
    def __init__(self):
        self.counts = []
        self.done = threading.Event()

    def __call__(self, count):
        self.counts.append(count)
        self.done.set()


def ended(watcher):
    watcher.join(WAIT)
    return not watcher.is_alive()


def test_a_new_watcher_is_an_unstarted_daemon_thread_with_nothing_counted():
    watcher = ImportWatcherThread(Reports())
    assert isinstance(watcher, threading.Thread)
    assert watcher.daemon
    assert watcher.name == "tamberlox-import-watcher"
    assert not watcher.is_alive()
    assert (watcher.import_count, watcher.stopped) == (0, False)
    assert watcher.last_import_time <= time.time()


def test_the_count_is_reported_once_when_imports_have_settled():
    reports = Reports()
    watcher = ImportWatcherThread(reports)
    for _ in range(3):
        watcher.on_import()
    watcher.start()

    assert reports.done.wait(WAIT)
    assert ended(watcher)
    watcher.on_import()  # still counted after the report, never reported again
    assert reports.counts == [3]
    assert watcher.import_count == 4


@pytest.mark.parametrize("notice", ["on_import", "touch", "restart_timer"])
def test_the_quiet_period_restarts_at_each_import_notice(notice):
    reports = Reports()
    watcher = ImportWatcherThread(reports)
    watcher.on_import()
    watcher.on_import()
    watcher.last_import_time = FAR_FUTURE
    watcher.start()

    getattr(watcher, notice)()  # only this notice lets the quiet period begin

    assert reports.done.wait(WAIT)
    expected = 3 if notice == "on_import" else 2
    assert reports.counts == [expected]
    assert watcher.watched_count == expected


def test_a_stopped_watcher_ends_without_reporting():
    reports = Reports()
    watcher = ImportWatcherThread(reports)
    watcher.last_import_time = FAR_FUTURE
    watcher.start()
    watcher.stop()
    assert ended(watcher)
    assert reports.counts == []


# A period that no run of the tests waits out: only a wake can let such a body poll.
NEVER = 10**6


class Polls:
    """A stand-in watcher whose polls say "again" a given number of times, then "end"."""

    def __init__(self, again):
        self.again = again
        self.count = 0

    def _poll(self):
        self.count += 1
        return self.count <= self.again


@pytest.mark.parametrize(
    "period, again, woken",
    [
        (0, 0, False),  # the first poll ends it
        (0, 3, False),  # polls until one says to end
        (NEVER, 0, True),  # woken before its first wait
    ],
)
def test_the_body_polls_after_each_wait_until_a_poll_ends_it(period, again, woken):
    watcher = Polls(again)
    wake = threading.Event()
    if woken:
        wake.set()
    watch_imports(watcher, wake, period)
    assert watcher.count == again + 1


def test_a_stop_wakes_a_watcher_between_polls_and_it_ends_without_reporting():
    reports = Reports()
    watcher = ImportWatcherThread(reports)
    watcher.last_import_time = FAR_FUTURE
    # The watcher's own body and poll, with a wait between polls that only the stop can cut.
    body = threading.Thread(target=watch_imports, args=(watcher, watcher._wake, NEVER), daemon=True)
    body.start()
    watcher.stop()
    body.join(WAIT)
    assert not body.is_alive()
    assert reports.counts == []


def test_a_failing_report_is_a_reloader_error_and_ends_the_thread(records):
    def report(count):
        raise RuntimeError("report broke")

    watcher = ImportWatcherThread(report)
    watcher.start()
    assert ended(watcher)
    assert any(r.getMessage() == "Reloader Error" for r in records)


def test_the_many_files_warning_comes_once_at_the_threshold(records, capsys):
    watcher = ImportWatcherThread(Reports())
    warning = f"Already watching {MANY_FILES_THRESHOLD}.Possible slowdowns warning."

    for _ in range(MANY_FILES_THRESHOLD - 1):
        watcher.on_import()
    assert not [r for r in records if r.getMessage() == warning]
    assert messages.many_files_watched() not in capsys.readouterr().out

    for _ in range(2):
        watcher.on_import()
    assert [r.levelname for r in records if r.getMessage() == warning] == ["WARNING"]
    assert capsys.readouterr().out.count(messages.many_files_watched()) == 1


def test_an_interpreter_exit_while_the_watcher_waits_is_clean():
    result = run_python(
        """
        from tamberlox.keldro.core.core import ImportWatcherThread
        watchers = [ImportWatcherThread(print) for _ in range(4)]
        for watcher in watchers:
            watcher.last_import_time = 10**12
            watcher.start()
        print("started")
        """
    )
    assert result.stdout == "started\n"
