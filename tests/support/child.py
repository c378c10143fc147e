"""Runs code in a fresh interpreter, for behaviour fixed at import time (settings, paths)."""

import os
import subprocess
import sys
import tempfile
import textwrap


def run_python(code, env=None, cwd=None, timeout=60, check=True):
    """Runs `code` with this interpreter and returns the completed process (text output).

    The child starts outside the source tree by default: there the source package would shadow
    the built one.
    """
    child_env = dict(os.environ)
    child_env.update(env or {})
    child_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=child_env,
        cwd=cwd or tempfile.gettempdir(),
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if check and result.returncode != 0:
        raise AssertionError(
            f"child exited with {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}"
        )
    return result
