"""The reload coordinator's bookkeeping: requests, retries, the patch history and its rollback,
and the locks, with transactions that do as each test's script says. They behave as the real
transaction does on failure: a failed one undoes its own entries and takes them out of the
history before its error leaves. The real engine: test_reload_coordinator_engine.py."""

import threading
from pathlib import Path
from types import SimpleNamespace

import pytest

from tamberlox.keldro.core.reload_coordinator import ReloadCoordinator
from tamberlox.keldro.foundation.errors import UserError
from tamberlox.keldro.objects import module_reload

A, B, C, D = (Path("/project") / f"{name}.py" for name in "abcd")


class Journal:
    """What the transactions did, in order: ("run", path), ("undo", path) for the action a
    transaction ran, ("rollback", path) for the transaction itself."""

    def __init__(self):
        self.entries = []
        self.outcomes = {}  # path -> list of outcomes, one taken per reload of the path
        self.inside = 0
        self.most_inside = 0
        self.gates = {}  # path -> Event the run waits for
        self.entered = {}  # path -> Event set when the run starts

    def outcome(self, path):
        queue = self.outcomes.get(path)
        return queue.pop(0) if queue else "ok"


class Action:
    def __init__(self, journal, path):
        self.journal, self.path = journal, path

    def rollback(self):
        self.journal.entries.append(("undo", self.path))


class ScriptedUpdate:
    journal = None

    def __init__(self, old, core, history):
        self.path, self.core, self.history = old.file, core, history
        outcome = self.journal.outcome(self.path) if self.journal.outcomes.get(self.path) else None
        self.outcome = outcome or "ok"
        if self.outcome == "user-at-planning":
            raise UserError(SyntaxError("new text"), self.path, None)

    def run(self):
        journal = self.journal
        journal.inside += 1
        journal.most_inside = max(journal.most_inside, journal.inside)
        try:
            if self.path in journal.entered:
                journal.entered[self.path].set()
            if self.path in journal.gates:
                assert journal.gates[self.path].wait(30)
            start = len(self.history)
            self.history.append(self)
            journal.entries.append(("run", self.path))
            self.history.append(Action(journal, self.path))
            if self.outcome in ("user", "system"):
                for entry in reversed(self.history[start:]):
                    entry.rollback()
                del self.history[start:]
                if self.outcome == "user":
                    raise UserError(ValueError("developer"), self.path, None)
                raise RuntimeError("system")
        finally:
            journal.inside -= 1

    def rollback(self):
        self.journal.entries.append(("rollback", self.path))


class Sources:
    """The source registry as the coordinator asks it: a model per known path."""

    def __init__(self, paths):
        self.models = {path: SimpleNamespace(file=path) for path in paths}
        self.main = None

    def has_model(self, path):
        return Path(path) in self.models

    def get_model(self, path):
        return self.models[Path(path)]

    def main_source(self):
        return self.main


@pytest.fixture
def journal(monkeypatch):
    journal = Journal()
    monkeypatch.setattr(ScriptedUpdate, "journal", journal)
    monkeypatch.setattr(module_reload, "ModuleUpdate", ScriptedUpdate)
    return journal


@pytest.fixture
def coordinator(journal):
    core = SimpleNamespace(module_info=Sources([A, B, C, D]))
    return ReloadCoordinator(core)


def runs(journal):
    return [path for kind, path in journal.entries if kind == "run"]


def test_construction_starts_empty_and_says_so(records):
    core = SimpleNamespace()
    coordinator = ReloadCoordinator(core)
    assert coordinator.core is core
    assert (coordinator.history, coordinator.failed_files, dict(coordinator.locks)) == ([], [], {})
    assert "Creating Patcher" in [record.getMessage() for record in records]
    with pytest.raises(TypeError):
        ReloadCoordinator(core, [])


def test_reload_returns_the_entries_of_the_request_and_keeps_none(coordinator, journal):
    actions = coordinator.reload(A)
    assert coordinator.history == []
    assert [type(entry).__name__ for entry in actions] == ["ScriptedUpdate", "Action"]
    assert all(entry.path == A for entry in actions)
    assert actions[0].core is coordinator.core


def test_each_request_starts_a_new_history_and_leaves_the_last_one_alone(coordinator, journal):
    first = coordinator.reload(A)
    second = coordinator.reload(B)
    assert first is not second
    assert [entry.path for entry in first] == [A, A]
    assert [entry.path for entry in second] == [B, B]


def test_file_without_a_model_is_skipped_but_the_failed_files_are_retried(coordinator, journal):
    coordinator.failed_files[:] = [B]
    actions = coordinator.reload(Path("/project/not_loaded.py"))
    assert runs(journal) == [B]
    assert [entry.path for entry in actions] == [B, B]
    assert coordinator.failed_files == []


def test_failed_file_is_recorded_and_its_next_success_clears_it(coordinator, journal):
    journal.outcomes[A] = ["user"]
    with pytest.raises(UserError) as caught:
        coordinator.reload(A)
    assert caught.value.path == A
    assert coordinator.failed_files == [A]
    # The transaction undid its own entries; the coordinator found nothing more to undo.
    assert journal.entries == [("run", A), ("undo", A), ("rollback", A)]
    assert coordinator.history == []
    actions = coordinator.reload(A)
    assert [entry.path for entry in actions] == [A, A]
    assert coordinator.failed_files == []
    assert runs(journal) == [A, A]


def test_failure_in_planning_is_recorded_as_well(coordinator, journal):
    journal.outcomes[B] = ["user-at-planning"]
    with pytest.raises(UserError):
        coordinator.reload(B)
    assert coordinator.failed_files == [B]
    assert journal.entries == []


def test_failed_files_are_retried_oldest_first_after_a_success(coordinator, journal):
    coordinator.failed_files[:] = [B, C]
    actions = coordinator.reload(A)
    assert runs(journal) == [A, B, C]
    assert [entry.path for entry in actions] == [A, A, B, B, C, C]
    assert coordinator.failed_files == []


@pytest.mark.parametrize(
    "failing, failed_after, undone",
    [
        # The retried file that fails again takes its place back, before those not tried yet.
        (B, [B, C, D], [("undo", A), ("rollback", A)]),
        (C, [C, D], [("undo", B), ("rollback", B), ("undo", A), ("rollback", A)]),
        (
            D,
            [D],
            [("undo", C), ("rollback", C), ("undo", B), ("rollback", B), ("undo", A),
             ("rollback", A)],
        ),
    ],
)
def test_retry_that_fails_again_undoes_the_whole_request(
    coordinator, journal, failing, failed_after, undone
):
    coordinator.failed_files[:] = [B, C, D]
    journal.outcomes[failing] = ["user"]
    with pytest.raises(UserError) as caught:
        coordinator.reload(A)
    assert caught.value.path == failing
    assert coordinator.failed_files == failed_after
    own_rollback = [("undo", failing), ("rollback", failing)]
    ran = [("run", path) for path in [A, B, C, D][: [A, B, C, D].index(failing) + 1]]
    assert journal.entries == ran + own_rollback + undone
    # The Core rolls back after the error: nothing is left to undo, the order stays.
    coordinator.rollback()
    assert journal.entries == ran + own_rollback + undone
    assert coordinator.failed_files == failed_after


def test_requested_file_that_fails_goes_after_the_older_failures(coordinator, journal):
    coordinator.failed_files[:] = [B, C]
    journal.outcomes[A] = ["user"]
    with pytest.raises(UserError):
        coordinator.reload(A)
    coordinator.rollback()
    assert coordinator.failed_files == [B, C, A]
    assert runs(journal) == [A]


def test_path_recorded_twice_is_reloaded_once_more_in_the_same_request(coordinator, journal):
    coordinator.failed_files[:] = [A, A]
    actions = coordinator.reload(A)
    assert runs(journal) == [A, A]
    assert [entry.path for entry in actions] == [A, A, A, A]
    assert coordinator.failed_files == []


def test_system_failure_of_a_retry_drops_the_file_and_undoes_the_request(coordinator, journal):
    coordinator.failed_files[:] = [B, C]
    journal.outcomes[B] = ["system"]
    with pytest.raises(RuntimeError, match="system"):
        coordinator.reload(A)
    assert coordinator.failed_files == [C]
    assert journal.entries[-2:] == [("undo", A), ("rollback", A)]
    assert coordinator.history == []


def test_system_failure_of_the_requested_file_is_not_recorded(coordinator, journal):
    journal.outcomes[A] = ["system"]
    with pytest.raises(RuntimeError):
        coordinator.reload(A)
    assert coordinator.failed_files == []


def test_rollback_undoes_the_history_once_newest_first(coordinator, journal):
    coordinator.history[:] = [Action(journal, A), Action(journal, B), Action(journal, C)]
    coordinator.rollback()
    assert journal.entries == [("undo", C), ("undo", B), ("undo", A)]
    coordinator.rollback()
    assert len(journal.entries) == 3
    assert coordinator.history == []


@pytest.mark.parametrize("failed_before", [[], [B]])
def test_a_completed_request_is_never_undone_by_a_later_rollback(
        coordinator, journal, failed_before):
    coordinator.failed_files[:] = failed_before
    returned = coordinator.reload(A)
    coordinator.rollback()
    assert [kind for kind, _ in journal.entries] == ["run"] * (1 + len(failed_before))
    assert [entry.path for entry in returned] == [A, A] + [B, B] * len(failed_before)
    # A later request that fails undoes only its own entries.
    journal.outcomes[C] = ["user"]
    with pytest.raises(UserError):
        coordinator.reload(C)
    coordinator.rollback()
    assert [entry for entry in journal.entries if entry[0] != "run"] == [
        ("undo", C), ("rollback", C)]


def test_rollback_of_an_empty_history_changes_nothing(coordinator, journal):
    coordinator.failed_files[:] = [B, C]
    coordinator.rollback()
    assert journal.entries == []
    assert coordinator.failed_files == [B, C]


def test_entry_that_cannot_be_undone_does_not_keep_the_older_ones(coordinator, journal):
    class Stubborn:
        def rollback(self):
            raise RuntimeError("cannot undo")

    coordinator.history[:] = [Action(journal, A), Action(journal, B), Stubborn()]
    with pytest.raises(RuntimeError, match="cannot undo"):
        coordinator.rollback()
    assert journal.entries == [("undo", B), ("undo", A)]
    assert coordinator.history == []


def test_one_file_spelled_two_ways_is_one_file(coordinator, journal):
    journal.outcomes[A] = ["user"]
    with pytest.raises(UserError):
        coordinator.reload(str(A))
    assert coordinator.failed_files == [A]
    coordinator.reload(str(A))
    assert coordinator.failed_files == []
    assert runs(journal) == [A, A]
    assert len(coordinator.locks) == 1


def test_unprocessed_main_source_is_processed_before_a_reload(coordinator, journal):
    processed = []
    main = SimpleNamespace(processed=False)
    main.process = lambda: (processed.append(True), setattr(main, "processed", True))
    coordinator.core.module_info.main = main
    coordinator.reload(A)
    coordinator.reload(B)
    assert processed == [True]


def reload_in_thread(coordinator, path, results):
    def target():
        results[path] = coordinator.reload(path)

    thread = threading.Thread(target=target)
    thread.start()
    return thread


@pytest.mark.parametrize("second", [A, B])
def test_requests_run_one_at_a_time(coordinator, journal, second):
    journal.gates[A] = threading.Event()
    journal.entered[A] = threading.Event()
    results = {}
    first_thread = reload_in_thread(coordinator, A, results)
    assert journal.entered[A].wait(30)
    started = threading.Event()
    second_results = {}

    def second_request():
        started.set()
        second_results["actions"] = coordinator.reload(second)

    second_thread = threading.Thread(target=second_request)
    second_thread.start()
    assert started.wait(30)
    # The second request must wait for the first; give it the chance to go wrong.
    second_thread.join(0.2)
    assert runs(journal) == []
    journal.gates[A].set()
    first_thread.join(30)
    second_thread.join(30)
    assert not first_thread.is_alive() and not second_thread.is_alive()
    assert journal.most_inside == 1
    assert [entry.path for entry in results[A]] == [A, A]
    assert [entry.path for entry in second_results["actions"]] == [second, second]


def test_a_clear_from_another_thread_waits_for_the_running_request(coordinator, journal):
    # A's entries are in the history when the retry of B fails: the failed request must still
    # find them to undo, although a clear was asked for meanwhile.
    coordinator.failed_files[:] = [B]
    journal.outcomes[B] = ["user"]
    journal.gates[B] = threading.Event()
    journal.entered[B] = threading.Event()
    failure = {}

    def request():
        try:
            coordinator.reload(A)
        except UserError as error:
            failure["path"] = error.path

    request_thread = threading.Thread(target=request)
    request_thread.start()
    assert journal.entered[B].wait(30)
    clear_thread = threading.Thread(target=coordinator.clear)
    clear_thread.start()
    # The clear must wait for the request; give it the chance to go wrong.
    clear_thread.join(0.2)
    journal.gates[B].set()
    request_thread.join(30)
    clear_thread.join(30)
    assert not request_thread.is_alive() and not clear_thread.is_alive()
    assert failure == {"path": B}
    assert journal.entries[-2:] == [("undo", A), ("rollback", A)]
    assert coordinator.history == []


def test_failed_request_that_cannot_be_undone_still_raises_its_own_error(
    coordinator, journal, records, monkeypatch
):
    coordinator.failed_files[:] = [B]
    journal.outcomes[B] = ["user"]

    class Stubborn(Action):
        def rollback(self):
            raise OSError("/secret/place cannot be undone")

    original_run = ScriptedUpdate.run

    def run_leaving_a_stubborn_action(update):
        original_run(update)
        if update.path == A:
            update.history.append(Stubborn(journal, A))

    monkeypatch.setattr(ScriptedUpdate, "run", run_leaving_a_stubborn_action)
    with pytest.raises(UserError) as caught:
        coordinator.reload(A)
    assert caught.value.path == B
    # The older entries were undone all the same.
    assert journal.entries[-2:] == [("undo", A), ("rollback", A)]
    (warning,) = [r for r in records if r.getMessage() == "Could not roll back the failed reload"]
    assert "/secret/place" not in str(vars(warning))
