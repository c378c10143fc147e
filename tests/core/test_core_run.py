"""The Core's start, run of the program and exit, in child processes: the exit code and the log
lines of each way a program ends, what runs before the program, and the threads that are
stopped when the run returns to its caller instead of ending the process."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from support.child import INTERPRETER_SWITCHES, default_interrupt, run_python

# PROGRAM (the body of the program) and HOOKS_FAIL are filled in by the test. The child makes a
# Core with stand-in services and starts it as the session does; every line it prints is
# flushed at once, so the lines are there whatever way the process ends.
CHILD = """
import sys, threading
from pathlib import Path
from support import core_services

say = core_services.say

core_services.install()
core_services.log_lines()
if HOOKS_FAIL:
    def install_import_hooks():
        raise RuntimeError("no import hooks")
    core_services.module("tamberlox.keldro.core.import_hooks").install_import_hooks = (
        install_import_hooks)

from tamberlox.keldro.selftest import test_harness
test_harness.test_hooks.on_exit = lambda: say("[test exit hook]")
from tamberlox.keldro.utils.common import Signals
Signals.install()

def program():
    say("[program] " + " ".join(kind + ":" + name for kind, name in core_services.EVENTS[-3:]))
    PROGRAM

Core = core_services.stand_in_core_class()
core = Core(Path(".").absolute(), target=core_services.Runner(program))
stop = core.import_watcher.stop
def recorded_stop():
    say("[import watcher stopped]")
    stop()
core.import_watcher.stop = recorded_stop
try:
    core.start()
    say("[start returned]")
except BaseException as error:
    say("[start raised] " + type(error).__name__ + " " + str(error))
say("[stopped] " + str(core.import_watcher.stopped)
    + " [watcher alive] " + str(core.import_watcher.is_alive())
    + " [file watcher stopped] " + str(("stop", "file_watcher") in core_services.EVENTS))
"""


def run_core(tmp_path, program, hooks_fail=False):
    code = textwrap.dedent(CHILD).replace("PROGRAM", program)
    code = f"HOOKS_FAIL = {hooks_fail!r}\n" + code
    return run_python(code, cwd=str(tmp_path), check=False)


LOGGED = ("[log] On exit", "[log] Exiting", "[log] User Error")


def lines_of(result):
    """The lines the child printed itself and the log lines of the run's end, in order."""
    return [line for line in result.stdout.splitlines()
            if line.startswith(LOGGED) or line.startswith("[") and not line.startswith("[log]")]


RETURNED = "[stopped] True [watcher alive] False [file watcher stopped] True"


@pytest.mark.parametrize(
    "program, code, expected",
    [
        (
            "pass",
            0,
            ["[test exit hook]", "[log] On exit (0)", "[test exit hook]",
             "[log] Exiting with code 0"],
        ),
        (
            "raise ValueError('bad program')",
            1,
            ["[log] User Error", "[import watcher stopped]", "[log] On exit (1)",
             "[test exit hook]", "[log] Exiting with code 1"],
        ),
        # The program's own interrupt: the run returns to the caller, without an exit line.
        (
            "raise KeyboardInterrupt",
            0,
            ["[import watcher stopped]", "[test exit hook]", "[start returned]", RETURNED],
        ),
        # SystemExit passes through unchanged, after the exit hook.
        (
            "raise SystemExit(3)",
            0,
            ["[import watcher stopped]", "[test exit hook]", "[start raised] SystemExit 3",
             RETURNED],
        ),
    ],
    ids=["returns", "raises", "keyboard interrupt", "system exit"],
)
def test_how_the_program_ends_decides_the_exit(home, tmp_path, program, code, expected):
    result = run_core(tmp_path, program)
    assert result.returncode == code, result.stdout + result.stderr
    lines = lines_of(result)
    # The file watcher and the telemetry run are started, the import hooks installed, before
    # the program runs.
    assert lines[0] == (
        "[program] start:file_watcher start_run_creation:telemetry install:import_hooks")
    assert lines[1:] == expected
    if code == 1:
        # The developer sees the program's error.
        assert "ValueError: bad program" in result.stderr


def test_a_failure_to_install_the_import_hooks_goes_to_the_caller(home, tmp_path):
    result = run_core(tmp_path, "pass", hooks_fail=True)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = lines_of(result)
    assert "[start raised] RuntimeError no import hooks" in lines
    assert not any(line.startswith("[program]") for line in lines)
    assert "[test exit hook]" not in lines
    assert not any(line.startswith("[log] On exit") for line in lines)


def test_an_interrupt_while_the_program_runs_ends_the_process_with_zero(home, tmp_path):
    program = "say('[running]')\n    while True:\n        threading.Event().wait(0.05)"
    code = "HOOKS_FAIL = False\n" + textwrap.dedent(CHILD).replace("PROGRAM", program)
    env = {name: value for name, value in os.environ.items() if name not in INTERPRETER_SWITCHES}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    child = subprocess.Popen(
        [sys.executable, "-c", code], cwd=str(tmp_path), env=env, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, preexec_fn=default_interrupt,
    )
    try:
        seen = []
        for line in child.stdout:
            seen.append(line.rstrip("\n"))
            if line.startswith("[running]"):
                break
        assert seen and seen[-1] == "[running]", seen
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, out + err
    assert "[log] On exit (0)" in out.splitlines()
    assert "[start returned]" not in out


REAL_WATCHER_CHILD = """
import threading
from pathlib import Path
from support import core_services

core_services.install()
Core = core_services.stand_in_core_class()
# The Core's own file watcher, with its observer thread.
del Core.create_file_watcher

def program():
    import mod
    core_services.say("[observer alive] " + str(core.file_watcher.observer.is_alive()))
    raise ENDING

core = Core(Path(".").absolute(), target=core_services.Runner(program))
try:
    core.start()
except SystemExit:
    pass
core_services.say("[after] observer alive " + str(core.file_watcher.observer.is_alive())
                  + ", import watcher alive " + str(core.import_watcher.is_alive()))
"""


@pytest.mark.parametrize("ending", ["KeyboardInterrupt", "SystemExit(2)"])
def test_a_run_that_returns_stops_and_joins_the_watcher_threads(home, tmp_path, ending):
    (tmp_path / "mod.py").write_text("x = 1\n")
    code = textwrap.dedent(REAL_WATCHER_CHILD).replace("ENDING", ending)
    result = run_python(code, cwd=str(tmp_path))
    lines = [line for line in result.stdout.splitlines() if line.startswith("[")]
    assert lines == [
        "[observer alive] True",
        "[after] observer alive False, import watcher alive False",
    ]
