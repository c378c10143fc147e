"""The Core's console, user id, readiness and exit operations."""

import json
import sys
import types
from pathlib import Path

import pytest

from support.child import run_python
from support.core_stand_ins import Action, Calls, Coordinator, bare_core
from tamberlox.keldro import environ
from tamberlox.keldro.core.core import Core
from tamberlox.keldro.foundation import constants
from tamberlox.keldro.foundation.constants import messages
from tamberlox.keldro.utils.hook_names import hook_namespace

STATE_FILE = "tamberlox.keldro.telemetry.state_file"
TELEMETRY = "tamberlox.keldro.telemetry.telemetry"


@pytest.mark.parametrize(
    "reason, text",
    [(None, "A"), ("", "A"), ("B", "A\n\nReason:\nB\n")],
)
@pytest.mark.parametrize("operation", ["with_reason", "fatal"])
def test_a_reason_is_appended_under_its_heading(operation, reason, text):
    core = bare_core("m.py")
    assert getattr(core, operation)("A", reason) == text


@pytest.mark.parametrize("operation", ["rollback_reloads", "rollback_all"])
def test_a_rollback_undoes_the_request_in_progress_and_shows_the_notice(operation, capfd):
    core = bare_core("m.py")
    done = []
    core.reload_coordinator.history = [Action("a", done), Action("b", done)]

    getattr(core, operation)("why")

    assert done == [("rollback", "b"), ("rollback", "a")]
    err = capfd.readouterr().err
    assert messages.desync_notice + "\n\nReason:\nwhy\n" in err
    assert err.startswith("\x1b[38;2;255;0;0m")


@pytest.fixture
def no_core(monkeypatch):
    monkeypatch.delattr(hook_namespace, "__kv_core__", raising=False)


@pytest.fixture
def registered(monkeypatch, no_core):
    def register(core):
        monkeypatch.setattr(hook_namespace, "__kv_core__", core, raising=False)
        return core

    return register


def test_before_a_core_is_registered_nothing_is_found_or_ready(no_core):
    assert Core.current() is None and Core.get() is None
    assert not Core.is_registered() and not Core.exists()
    assert not Core.is_ready() and not Core.has_telemetry_run()


@pytest.mark.parametrize(
    "telemetry, ready",
    [(None, False), (types.SimpleNamespace(run=None), False),
     (types.SimpleNamespace(run=object()), True)],
)
def test_a_registered_core_is_ready_once_its_telemetry_has_a_run(registered, telemetry, ready):
    core = registered(bare_core("m.py"))
    core.telemetry = telemetry
    assert Core.current() is core
    assert Core.is_registered() and Core.exists()
    assert Core.is_ready() is ready
    assert Core.has_telemetry_run() is ready


def test_waiting_for_readiness_ends_when_the_run_exists(registered):
    core = registered(bare_core("m.py"))
    assert Core.wait_until_ready() is True
    core.telemetry = None
    assert Core.wait_until_ready.__self__ is Core


@pytest.mark.parametrize("verbose", [True, False])
def test_actions_and_gaps_are_printed_only_when_verbose(capsys, verbose):
    core = bare_core("m.py", verbose=verbose)
    core.report_action(Action("f"))
    core.print_action(Action("g"))
    core.print_verbose_gap()
    core.print_blank_line()
    out = capsys.readouterr().out
    if verbose:
        brand = "\x1b[38;2;255;114;0m"
        assert out == (f"{brand}Update f\x1b[0m\n{brand}Update g\x1b[0m\n"
                       f"{brand}\x1b[0m\n{brand}\x1b[0m\n")
    else:
        assert out == ""


@pytest.mark.parametrize(
    "operation, notice",
    [("touch_import_watcher", "touch"), ("restart_import_timer", "touch"),
     ("on_module_imported", "on_import"), ("on_import", "on_import")],
)
def test_import_notices_go_to_the_import_watcher(operation, notice):
    calls = Calls()
    core = bare_core("m.py", calls)
    core.import_watcher = types.SimpleNamespace(
        touch=lambda: calls.append(("touch", None)),
        on_import=lambda: calls.append(("on_import", None)))
    getattr(core, operation)()
    assert calls.names() == [notice]


class Watcher:
    def __init__(self, truth=True):
        self.truth = truth
        self.printed = []

    def __bool__(self):
        return self.truth

    def print_watched_patterns(self, count):
        self.printed.append(count)


@pytest.mark.parametrize("print_logo", [True, False])
@pytest.mark.parametrize("count", [0, 3])
def test_the_watched_count_is_logged_and_no_files_is_warned(monkeypatch, records, capfd,
                                                            count, print_logo):
    monkeypatch.setattr(environ.env, "print_logo", print_logo)
    core = bare_core("m.py")
    core.file_watcher = Watcher()

    core.report_watched_files(count)

    messages_logged = [(r.levelname, r.getMessage()) for r in records]
    assert ("INFO", f"Watching {count} files") in messages_logged
    assert (("WARNING", "No watched files") in messages_logged) is (count == 0)
    assert core.file_watcher.printed == ([count] if print_logo else [])
    assert (messages.no_files_watched in capfd.readouterr().err) is (count == 0)


def test_without_a_file_watcher_only_the_count_is_logged(records, capfd):
    core = bare_core("m.py")
    core.file_watcher = Watcher(truth=False)
    core.report_watched_files(0)
    assert [r.getMessage() for r in records] == ["Watching 0 files"]
    assert capfd.readouterr().err == ""


class StateFile:
    """The persistent state file over a JSON file of the test's own."""

    path = None

    def load_client(self):
        if not self.path.exists():
            return None
        stored = json.loads(self.path.read_text(encoding="utf-8")).get("uuid")
        return Client(stored) if stored else None

    def save_client(self, client):
        self.path.write_text(json.dumps({"uuid": client.user_id}, indent=2), encoding="utf-8")


class Client:
    def __init__(self, user_id):
        self.user_id = user_id

    @classmethod
    def create(cls):
        return cls("fresh-id")


@pytest.fixture
def user_ids(monkeypatch, tmp_path):
    StateFile.path = tmp_path / "config.json"
    state_module = types.ModuleType(STATE_FILE)
    state_module.PersistentState = StateFile
    monkeypatch.setitem(sys.modules, STATE_FILE, state_module)
    telemetry = __import__(TELEMETRY, fromlist=["_"])
    monkeypatch.setattr(telemetry, "TelemetryClient", Client, raising=False)
    return StateFile.path


def user_id_messages(records):
    return [r.getMessage() for r in records
            if r.getMessage() in ("Using user id from env", "Creating new user")]


def test_a_user_id_setting_wins_and_leaves_the_state_file_alone(user_ids, monkeypatch, records):
    monkeypatch.setattr(environ.env, "user_id", "from-env")
    core = bare_core("m.py")
    core.init_user_id()
    assert core.telemetry.user_id == "from-env"
    assert user_id_messages(records) == ["Using user id from env"]
    assert not user_ids.exists()


@pytest.mark.parametrize("setting", [None, ""])
def test_a_new_user_id_is_stored_and_reused_on_the_next_run(user_ids, monkeypatch, records,
                                                          setting):
    monkeypatch.setattr(environ.env, "user_id", setting)
    first = bare_core("m.py")
    first.init_user_id()
    assert first.telemetry.user_id == "fresh-id"
    assert json.loads(user_ids.read_text(encoding="utf-8")) == {"uuid": "fresh-id"}
    assert user_id_messages(records) == ["Creating new user"]

    user_ids.write_text(json.dumps({"uuid": "stored-id"}), encoding="utf-8")
    records.clear()
    second = bare_core("m.py")
    second.init_user_id()
    assert second.telemetry.user_id == "stored-id"
    assert user_id_messages(records) == []


def test_the_file_watcher_gets_the_four_handlers(monkeypatch):
    made = {}
    watcher_module = types.ModuleType("tamberlox.keldro.core.file_watcher")
    watcher_module.FileWatcherHooks = lambda **hooks: hooks
    watcher_module.FileWatcher = lambda core, hooks: made.update(core=core, hooks=hooks) or made
    monkeypatch.setitem(sys.modules, watcher_module.__name__, watcher_module)
    core = bare_core("m.py")

    core.create_file_watcher()

    assert core.file_watcher is made and made["core"] is core
    assert made["hooks"] == {
        "on_modified": core.on_module_modified,
        "on_other_file_modified": core.on_other_source_modified,
        "on_not_loaded_modified": core.on_unloaded_file_modified,
        "on_deleted": core.on_file_deleted,
    }


@pytest.mark.parametrize("encoding, banner", [("utf-8", "BANNER"), ("ascii", "BANNER_WIDE")])
def test_the_banner_falls_back_when_the_console_cannot_encode_it(home, encoding, banner):
    result = run_python(
        """
        from tamberlox.keldro.core.core import Core
        object.__new__(Core).print_logo()
        """,
        env={"PYTHONIOENCODING": encoding},
    )
    expected = getattr(constants, banner)
    assert result.stdout == expected + "\n"
    assert banner == "BANNER_WIDE" or not expected.isascii()


# The child writes to both streams and logs without flushing, then is interrupted in a long
# computation; only the exit's own flushes can bring the text out.
INTERRUPTED_CHILD = """
    import os, signal, sys
    from tamberlox.keldro.core.core import Core
    from tamberlox.keldro.foundation.logs import log_manager

    core = object.__new__(Core)
    core.on_exit = lambda code: sys.stdout.write(f"on_exit({code}) ")
    log_manager.flush = lambda: os.write(1, b"[log flushed]")
    signal.signal(signal.SIGINT, core.hard_exit)
    sys.stdout.write("out-tail")
    sys.stderr.write("err-tail")
    os.kill(os.getpid(), signal.SIGINT)
    while True:
        pass
"""


def test_an_interrupt_ends_the_process_with_0_after_flushing_everything(home):
    result = run_python(INTERRUPTED_CHILD, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("[log flushed]")
    assert result.stdout.endswith("out-tail" + "on_exit(0) ")
    assert result.stderr == "err-tail"


def test_an_interrupt_ends_the_process_even_when_the_exit_handling_fails(home):
    child = INTERRUPTED_CHILD.replace(
        'core.on_exit = lambda code: sys.stdout.write(f"on_exit({code}) ")',
        "core.on_exit = lambda code: 1 / 0",
    )
    result = run_python(child, check=False)
    assert result.returncode == 0
    assert "out-tail" in result.stdout
    assert "ZeroDivisionError" in result.stderr
