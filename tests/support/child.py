"""Runs code in a fresh interpreter, for behaviour fixed at import time (settings, paths)."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap


def default_interrupt():
    """A shell starts a background job with SIGINT ignored, which its children inherit; the child
    starts as a program run from a terminal does, with the signal's default action."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


# Switches of the interpreter that the environment of the test run may hold and that change
# what a child shows: unbuffered streams hide a missing flush, a fault handler (also turned on
# by development mode) answers a fault before the program's own handling does, and warnings
# and import tracing write to the error stream on their own.
INTERPRETER_SWITCHES = (
    "PYTHONUNBUFFERED",
    "PYTHONFAULTHANDLER",
    "PYTHONDEVMODE",
    "PYTHONWARNINGS",
    "PYTHONVERBOSE",
)

# The usage service of a child that runs a program: a loopback port where nothing listens, so
# the run's telemetry is refused at once and never goes out to a network or waits on a name
# look-up. Children that read the settings' defaults do without it.
REFUSING_SERVICE = "https://127.0.0.1:9/api/"


def run_python(code, env=None, cwd=None, timeout=60, check=True):
    """Runs `code` with this interpreter and returns the completed process (text output).

    The child gets the environment of the test run without the interpreter switches above,
    then `env`. It starts in the temporary directory unless `cwd` says otherwise.
    """
    child_env = {name: value for name, value in os.environ.items()
                 if name not in INTERPRETER_SWITCHES}
    child_env.update(env or {})
    child_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=child_env,
        cwd=cwd or tempfile.gettempdir(),
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=default_interrupt,
    )
    if check and result.returncode != 0:
        raise AssertionError(
            f"child exited with {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}"
        )
    return result
