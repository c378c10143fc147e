"""The Core's change handlers: one hot reload of a saved module, every way it can fail, the
other file events and the developer's configuration hooks."""

import sys
from pathlib import Path, PureWindowsPath

import pytest

from support.core_stand_ins import IDE_LINK, Action, Calls, bare_core, stand_in_modules
from support.log_records import RecordList  # noqa: F401  (the records fixture's handler)
from tamberlox.keldro.foundation import dev_options
from tamberlox.keldro.foundation.constants import SyncIssue, messages
from tamberlox.keldro.foundation.errors import ReloaderMessageError, UserError
from tamberlox.keldro.ide import ide_link  # the real module, kept imported for the whole run
from tamberlox.keldro.selftest import test_harness

MODULE = Path("/project/app/mod.py")


@pytest.fixture
def plain_names(monkeypatch):
    """Developer options that switch anonymising off, so logged paths are the paths."""
    options = dev_options.DevOptions()
    options.sanitize = False
    monkeypatch.setattr(dev_options, "get_dev_options", lambda: options)
    return options


@pytest.fixture
def calls():
    return Calls()


@pytest.fixture
def core(calls, monkeypatch, plain_names):
    stand_in_modules(monkeypatch)
    hooks = type("Hooks", (), {})()
    hooks.on_reload = lambda actions: calls.append(("test_hooks.on_reload", ((actions,), {})))
    monkeypatch.setattr(test_harness, "test_hooks", hooks)
    return bare_core(MODULE, calls)


def user_error_at(path, line_text="raise ValueError('bad')"):
    """A UserError with a traceback through `path`, as the reload's guard makes it."""
    code = compile("\n" * 4 + line_text, str(path), "exec")
    try:
        exec(code, {})
    except ValueError as error:
        return UserError(error, Path(path), error.__traceback__)


def hot_reload_record(records):
    return [r for r in records if r.getMessage().startswith("Hot reloaded file ")]


def test_a_save_runs_the_hooks_the_reload_and_the_after_hooks_in_order(core, calls, records):
    actions = [Action("a"), Action("b")]
    core.reload_coordinator.next_actions = actions

    core.on_module_modified(MODULE)

    assert calls.names() == [
        "config.before_reload",
        "integrations.on_before_reload",
        "source.process",
        "coordinator.reload",
        "test_hooks.on_reload",
        "config.after_reload",
        "integrations.on_after_reload",
    ]
    assert calls.of("config.after_reload") == [((MODULE, [("public", "a"), ("public", "b")]), {})]
    assert calls.of("integrations.on_after_reload") == [((MODULE, actions), {})]
    assert calls.of("test_hooks.on_reload") == [((actions,), {})]
    [record] = hot_reload_record(records)
    assert record.getMessage() == f'Hot reloaded file "{MODULE}"'
    assert list(record.data) == ["actions", "path", "module"]
    assert record.data["actions"] == ["Update a", "Update b"]
    assert record.data["module"] == "app.mod"
    [event] = core.telemetry.run.events
    assert event.kind == "ReloadTelemetryEvent"
    assert event.kwargs == {"actions": ["Update a", "Update b"], "path": str(MODULE),
                            "module": "app.mod"}


def test_a_processed_source_is_not_processed_again(core, calls):
    core.module_info.source.processed = True
    core.on_module_modified(MODULE)
    assert "source.process" not in calls.names()


def test_an_empty_reload_still_reports_and_hands_empty_lists_to_the_after_hooks(core, calls,
                                                                              records):
    core.on_module_modified(MODULE)
    [record] = hot_reload_record(records)
    assert record.data["actions"] == []
    assert calls.of("config.after_reload") == [((MODULE, []), {})]
    assert calls.of("integrations.on_after_reload") == [((MODULE, []), {})]


def test_actions_of_the_frame_reloader_replace_the_coordinators_reload(core, calls, records):
    frame_action = Action("frame")

    class FrameReloader:
        def on_module_reloaded(self, module_model, actions):
            calls.append(("frames", ((module_model,), {})))
            actions.append(frame_action)

    core.frame_reloader = FrameReloader()
    core.on_module_modified(MODULE)

    assert "coordinator.reload" not in calls.names()
    assert calls.of("frames") == [((core.module_info.symbol,), {})]
    assert calls.of("integrations.on_after_reload") == [((MODULE, [frame_action]), {})]
    assert hot_reload_record(records)[0].data["actions"] == ["Update frame"]


def test_a_failing_frame_reloader_is_contained_and_the_coordinator_reloads(core, calls, records):
    class FrameReloader:
        def on_module_reloaded(self, module_model, actions):
            raise RuntimeError("frames broke")

    core.frame_reloader = FrameReloader()
    core.reload_coordinator.next_actions = [Action("a")]
    core.on_module_modified(MODULE)

    assert "coordinator.reload" in calls.names()
    assert any(r.getMessage() == "Error in defensive code" for r in records)
    assert calls.names()[-1] == "integrations.on_after_reload"


FAILURES = {
    "refused change": lambda: ReloaderMessageError(
        messages.reload_notices.base_class_changed("Shape")),
    "developer error": lambda: user_error_at(MODULE),
    "system failure": lambda: RuntimeError("engine broke"),
}


@pytest.mark.parametrize("kind", FAILURES)
def test_a_failed_reload_is_rolled_back_and_shown(core, calls, records, capfd, kind):
    done = []
    core.reload_coordinator.next_actions = [Action("a", done)]
    error = FAILURES[kind]()
    core.reload_coordinator.fail = error

    core.on_module_modified(MODULE)

    out, err = capfd.readouterr()
    assert done == [("rollback", "a")]
    assert "config.after_reload" not in calls.names()
    told_integrations = [args[0] for args, _ in calls.of("integrations.on_exception")]
    if kind == "developer error":
        assert told_integrations == []
        assert "Oops, it seems like you made a mistake.\nFix your changes and save to reload.\n" in out
        [(ide_args, ide_kwargs)] = calls.of("ide.send")
        assert ide_args[0].kwargs == {"error": error}
        [event] = core.telemetry.run.events
        assert event.kind == "UserErrorTelemetryEvent"
        assert event.args == (str(MODULE), "app.mod")
        assert event.kwargs == {"line": 5}
        assert messages.desync_notice not in err
    else:
        assert told_integrations == [error]
        assert messages.desync_notice in err
        assert calls.of("ide.send") == []
    if kind == "refused change":
        assert f'\n\nReason:\nChanged base class for class "Shape"\n' in err
    if kind == "system failure":
        assert any(r.getMessage() == "Reloader Error" for r in records)
        assert "Reason:" not in err


def test_an_interrupt_inside_a_reload_is_rolled_back_and_goes_on(core, calls):
    done = []
    core.reload_coordinator.next_actions = [Action("a", done)]
    core.reload_coordinator.fail = KeyboardInterrupt()

    with pytest.raises(KeyboardInterrupt):
        core.on_module_modified(MODULE)

    assert done == [("rollback", "a")]
    assert calls.of("integrations.on_exception") == []


def test_a_failure_before_the_reload_leaves_the_last_reload_in_place(core, capfd):
    done = []
    core.reload_coordinator.next_actions = [Action("kept", done)]
    core.on_module_modified(MODULE)

    core.on_module_modified(Path("/project/app/not_registered.py"))

    assert done == []
    assert messages.desync_notice in capfd.readouterr().err


def test_an_exception_hook_that_fails_replaces_the_error(core, capfd, records):
    core.reload_coordinator.fail = ReloaderMessageError("refused")
    core.integration_registry.fail["on_exception"] = RuntimeError("integration broke")

    core.on_module_modified(MODULE)

    err = capfd.readouterr().err
    assert "Reason:\nrefused" not in err
    assert messages.desync_notice in err
    assert any(r.getMessage() == "Reloader Error" for r in records)


@pytest.mark.parametrize("hook", ["before_reload", "after_reload"])
def test_a_failing_developer_hook_is_shown_and_the_reload_goes_on(core, calls, capfd, hook):
    done = []
    core.reload_coordinator.next_actions = [Action("a", done)]
    core.user_config.fail[hook] = ValueError("hook broke")

    core.on_module_modified(MODULE)

    assert messages.user_hook_failure in capfd.readouterr().err
    assert done == []
    assert calls.names()[-1] == "integrations.on_after_reload"
    assert "coordinator.reload" in calls.names()


def test_a_user_error_in_a_file_without_a_loaded_module_is_reported_as_unknown(core):
    elsewhere = Path("/project/app/helper.py")
    core.on_user_error(user_error_at(elsewhere))
    [event] = core.telemetry.run.events
    assert event.args == (str(elsewhere), "unknown")


def test_a_user_error_reaches_the_ide_as_the_real_event_of_that_error(core, calls, monkeypatch):
    monkeypatch.setitem(sys.modules, IDE_LINK, ide_link)
    error = user_error_at(MODULE)

    core.on_user_error(error)

    [((event,), _)] = calls.of("ide.send")
    assert type(event) is ide_link.UserErrorEvent
    assert event.error is error and event.exception is error and event.path == MODULE
    assert event.to_dict()["ID"] == "UserError"


@pytest.mark.parametrize(
    "path, shown",
    [(Path("dir/mod.py"), 'File "dir/mod.py" deleted'),
     (PureWindowsPath("C:\\work\\mod.py"), 'File "C:/work/mod.py" deleted')],
)
def test_a_deleted_file_tells_of_the_desync_and_keeps_the_last_reload(
        core, calls, capfd, records, path, shown):
    done = []
    core.reload_coordinator.next_actions = [Action("a", done)]
    core.on_module_modified(MODULE)

    core.on_file_deleted(path)

    [record] = [r for r in records if r.getMessage() == "File delete"]
    assert record.tags == [SyncIssue.Desync]
    assert record.data == {"path": str(path)}
    assert calls.names()[-1] == "coordinator.rollback"
    assert done == []
    err = capfd.readouterr().err
    assert messages.desync_notice in err
    assert f"Reason:\n{shown}\n" in err


def test_a_saved_file_that_is_not_loaded_is_only_noted(core, calls, capfd, records):
    path = Path("/project/app/later.py")
    core.on_unloaded_file_modified(path)

    [record] = [r for r in records if r.getMessage() == "Modified not imported file"]
    assert record.data == {"path": str(path)}
    out = capfd.readouterr().out
    assert f'File "{path}" has been modified but is not loaded yet.\nHot reloading not needed.' in out
    assert not [name for name in calls.names() if name.startswith("config.")]


@pytest.mark.parametrize("operation", ["on_other_source_modified", "on_other_file_event"])
def test_another_watched_file_goes_to_the_integrations(core, calls, records, operation):
    path = Path("/project/templates/page.html")
    getattr(core, operation)(path)

    [record] = [r for r in records if r.getMessage() == "Modified other file"]
    assert record.data == {"path": str(path)}
    assert calls == [("integrations.on_other_file_modified", ((path,), {}))]
