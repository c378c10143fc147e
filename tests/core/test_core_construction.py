"""The Core's construction: the services it creates, in which order, what it starts and
registers, and what a failing step leaves behind. Each Core is made in a child process, as a
run makes one per process."""

import json
import textwrap

import pytest

from support.child import run_python

# A child that makes a Core with stand-in services and prints what the test asks for as one
# JSON line after the marker. OPTIONS and DEBUGGING are filled in by the test.
CHILD = """
import json, signal, sys
from pathlib import Path
from support import core_services

core_services.install()
core_services.DebuggerBridge.is_debugging = DEBUGGING

from tamberlox.keldro.foundation import dev_options
production_options = dev_options.get_dev_options
def get_dev_options():
    options = production_options()
    for name, value in OPTIONS.items():
        setattr(options, name, value)
    return options
dev_options.get_dev_options = get_dev_options

created = []
import logging
from tamberlox.keldro.foundation.logs import log_manager
class Keep(logging.Handler):
    def emit(self, record):
        if record.getMessage() == "Created Core":
            created.append(record.data)
log_manager.logger.addHandler(Keep())

from tamberlox.keldro.core.core_handle import core_handle
from tamberlox.keldro.utils.hook_names import hook_namespace
from tamberlox.keldro.utils.common import Signals
from tamberlox.keldro.telemetry.sanitizer import sanitizer

ready_before = bool(core_handle.is_ready)
try:
    core_handle.core
    not_ready = None
except RuntimeError as error:
    not_ready = str(error)

Core = core_services.stand_in_core_class()
core = Core(Path(".").absolute(), target=core_services.Runner(lambda: None))
"""

SUMMARY = """
from unittest.mock import MagicMock
from tamberlox.keldro.core.core import ImportWatcherThread
from tamberlox.keldro.foundation.constants import HOME_DIR
interrupt = [record for record in Signals.callbacks if record.handler == core.hard_exit]
summary = {
    "events": core_services.EVENTS,
    "ready_before": ready_before,
    "not_ready": not_ready,
    "registered": getattr(hook_namespace, "__kv_core__", None) is core,
    "handle": core_handle.core is core and bool(core_handle.is_ready),
    "interrupt": [(record.signals, record.priority) for record in interrupt],
    "home": HOME_DIR.is_dir(),
    "created": created,
    "expected_log": [{
        "root": sanitizer.path(core.root),
        "target": {"module": "app", "path": "app.py"},
        "cwd": sanitizer.path(__import__("os").getcwd()),
    }],
    "watcher_thread": isinstance(core.import_watcher, ImportWatcherThread),
    "watcher_dummy": isinstance(core.import_watcher, MagicMock),
    "watcher_started": getattr(core.import_watcher, "ident", None) is not None
        and not isinstance(core.import_watcher, MagicMock),
    "watcher_callback": getattr(core.import_watcher, "callback", None) == core.report_watched_files,
    "debugger": type(core.debugger).__name__,
    "debugging": bool(core.debugger.is_debugging),
    "frame_reloader": None if core.frame_reloader is None else {
        "args": [arg is core for arg in core.frame_reloader.args],
        "debugger": core.frame_reloader.kwargs.get("debugger") is core.debugger,
    },
}
if summary["watcher_dummy"] is False and summary["debugger"] == "MagicMock":
    summary["dummy_debugger"] = [core.debugger.tracked_paths == set(),
                                 core.debugger.add_breakpoint("x", 1) is False]
print("SUMMARY" + json.dumps(summary, default=str))
"""


def make_core(home, tmp_path, options=None, debugging=False, env=None, tail=SUMMARY):
    code = (
        f"OPTIONS = {options or {}!r}\nDEBUGGING = {debugging!r}\n"
        + textwrap.dedent(CHILD)
        + textwrap.dedent(tail)
    )
    result = run_python(code, cwd=str(tmp_path), env=env, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def summary_of(result):
    line = next(line for line in result.stdout.splitlines() if line.startswith("SUMMARY"))
    return json.loads(line[len("SUMMARY"):])


def test_services_are_created_in_order_and_the_core_registered_last(home, tmp_path):
    result = make_core(home, tmp_path, env={"KV_PRINT_LOGO": "true"})
    summary = summary_of(result)
    assert [tuple(event) for event in summary["events"]] == [
        ("capture", "debugger_state"),
        ("create", "debugger"),
        ("init_user_id", "core"),
        ("create", "telemetry"),
        ("create", "module_info"),
        ("create", "module_registry"),
        ("create", "code_registry"),
        ("create_file_watcher", "core"),
        ("create", "file_watcher"),
        ("print_logo", "core"),
        ("create", "integrations"),
        ("create", "kind_registry"),
        ("create", "reload_coordinator"),
        ("create", "ide_client"),
        ("start", "ide_client"),
    ]
    assert summary["ready_before"] is False
    assert summary["not_ready"] == "Core not ready"
    assert summary["registered"] and summary["handle"]
    assert summary["interrupt"] == [[[2], 0]]
    assert summary["home"]
    # No debugger: no frame reloader, and the creation is still logged with its three entries.
    assert summary["frame_reloader"] is None
    assert summary["created"] == summary["expected_log"]
    assert summary["watcher_thread"] and summary["watcher_started"]
    assert summary["watcher_callback"]
    # The file watcher is made with the Core, not started.
    assert ["start", "file_watcher"] not in summary["events"]


def test_the_services_are_given_the_core(home, tmp_path):
    tail = """
    print("SUMMARY" + json.dumps({
        "module_info": core.module_info.core is core,
        "module_registry": core.module_registry.core is core,
        "integrations": core.integration_registry.args == (core,),
        "reload_coordinator": core.reload_coordinator.args == (core,),
        "ide_client": core.ide_client.args,
        "aliases": [core.integrations is core.integration_registry,
                    core.debugger_bridge is core.debugger,
                    core.source_registry is core.module_info],
        "config": [Core.config is Core.user_config,
                   Core.config_holder.config is Core.user_config],
    }))
    """
    summary = summary_of(make_core(home, tmp_path, env={"KV_IDE_SERVER_PORT": "4711"}, tail=tail))
    assert summary == {
        "module_info": True,
        "module_registry": True,
        "integrations": True,
        "reload_coordinator": True,
        "ide_client": [4711],
        "aliases": [True, True, True],
        "config": [True, True],
    }


@pytest.mark.parametrize(
    "options, debugging, expected",
    [
        # The production value of the watcher option; none is no "false".
        ({"import_watcher": True}, False, {"watcher_thread": True, "frame_reloader": False}),
        ({"import_watcher": None}, False, {"watcher_thread": True, "frame_reloader": False}),
        # Identity with false: a false-like 0 still gets the thread.
        ({"import_watcher": 0}, False, {"watcher_thread": True, "frame_reloader": False}),
        ({"import_watcher": False}, False, {"watcher_thread": False, "frame_reloader": False}),
        # An attached debugger brings the frame reloader.
        ({}, True, {"watcher_thread": True, "frame_reloader": True, "debugger": "DebuggerBridge"}),
        # The self-test debugger: a dummy that says it debugs, so the frame reloader is made.
        ({"mock_debugger": True}, False,
         {"watcher_thread": True, "frame_reloader": True, "debugger": "MagicMock"}),
        ({"mock_debugger": None}, False,
         {"watcher_thread": True, "frame_reloader": False, "debugger": "DebuggerBridge"}),
    ],
)
def test_dev_options_and_debugger_choose_the_watcher_and_the_frame_reloader(
    home, tmp_path, options, debugging, expected
):
    summary = summary_of(make_core(home, tmp_path, options=options, debugging=debugging))
    assert summary["watcher_thread"] is expected["watcher_thread"]
    assert summary["watcher_dummy"] is not expected["watcher_thread"]
    assert summary["watcher_started"] is expected["watcher_thread"]
    if expected["frame_reloader"]:
        assert summary["debugging"] is True
        assert summary["frame_reloader"] == {"args": [True], "debugger": True}
    else:
        assert summary["frame_reloader"] is None
    if "debugger" in expected:
        assert summary["debugger"] == expected["debugger"]
    if expected.get("debugger") == "MagicMock":
        assert summary["dummy_debugger"] == [True, True]


@pytest.mark.parametrize("print_logo, shown", [("true", True), ("false", False)])
def test_the_banner_is_printed_only_when_the_setting_asks(home, tmp_path, print_logo, shown):
    result = make_core(home, tmp_path, env={"KV_PRINT_LOGO": print_logo})
    assert ("LOGO" in result.stdout.splitlines()) is shown
    assert (["print_logo", "core"] in summary_of(result)["events"]) is shown


def test_a_failing_step_leaves_the_core_unregistered(home, tmp_path):
    code = textwrap.dedent(CHILD).replace(
        'core_services.install()',
        'core_services.install()\n'
        'def refuse(*args):\n'
        '    raise RuntimeError("no coordinator")\n'
        'core_services.module("tamberlox.keldro.core.reload_coordinator").ReloadCoordinator = refuse',
    ).replace(
        "core = Core(",
        "try:\n    core = Core(",
    ) + textwrap.dedent(
        """
        except RuntimeError as error:
            print("RAISED", error)
        print("SUMMARY" + json.dumps({
            "registered": getattr(hook_namespace, "__kv_core__", None) is not None,
            "ready": bool(core_handle.is_ready),
            "created": created,
            "events": core_services.EVENTS,
        }))
        """
    )
    result = run_python("OPTIONS = {}\nDEBUGGING = False\n" + code, cwd=str(tmp_path))
    assert "RAISED no coordinator" in result.stdout
    summary = summary_of(result)
    assert summary["registered"] is False and summary["ready"] is False
    assert summary["created"] == []
    # The steps after the failing one did not run.
    assert ["create", "ide_client"] not in summary["events"]
    assert ["create", "kind_registry"] in summary["events"]


def test_without_the_frame_runtime_a_debugged_run_goes_on_without_frame_reloading(home, tmp_path):
    # The stand-in of the frame runtime is taken out again: this library has no such module.
    child = CHILD.replace(
        "core_services.install()\n",
        "core_services.install()\ndel sys.modules['tamberlox.keldro.frames.frame_runtime']\n"
        "warnings = []\n",
    ).replace(
        'if record.getMessage() == "Created Core":',
        'if record.levelname == "WARNING":\n'
        '            warnings.append(record.getMessage())\n'
        '        if record.getMessage() == "Created Core":',
    )
    code = "OPTIONS = {}\nDEBUGGING = True\n" + textwrap.dedent(child) + textwrap.dedent("""
        print("RESULT" + json.dumps([core.frame_reloader is None, bool(core.debugger.is_debugging),
                                     warnings]))
    """)
    result = run_python(code, cwd=str(tmp_path), check=False)
    assert result.returncode == 0, result.stderr
    line = next(line for line in result.stdout.splitlines() if line.startswith("RESULT"))
    no_reloader, debugging, warnings = json.loads(line[len("RESULT"):])
    assert no_reloader and debugging
    assert warnings == ["No frame reloading in this build: frames are not restarted"]
