"""Runs the product's command line in a fresh interpreter, as a developer starts it.

Two entries are offered: `python -m tamberlox` and the `tamberlox` console script. The dev build
installs no script, so the script is written here the way an installer writes one, from the
entry point that pyproject.toml declares.
"""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

from support.child import INTERPRETER_SWITCHES, REFUSING_SERVICE, default_interrupt

REPO = Path(__file__).resolve().parents[2]

ENTRIES = ("module", "script")


def red(text):
    return f"\x1b[38;2;255;0;0m{text}\x1b[0m"


def console_script_target():
    """The `module:function` of the `tamberlox` console script in pyproject.toml."""
    text = (REPO / "pyproject.toml").read_text(encoding="utf-8")
    section = re.search(r"^\[project\.scripts\]\n(.*?)(?:^\[|\Z)", text, re.M | re.S)
    assert section, "pyproject.toml declares no console scripts"
    match = re.search(r'^tamberlox\s*=\s*"([\w.]+):(\w+)"', section.group(1), re.M)
    assert match, "pyproject.toml declares no tamberlox script"
    return match.group(1), match.group(2)


def write_console_script(directory):
    module, function = console_script_target()
    script = Path(directory) / "tamberlox"
    script.write_text(textwrap.dedent(f"""\
        #!{sys.executable}
        import re
        import sys
        from {module} import {function}
        if __name__ == "__main__":
            sys.argv[0] = re.sub(r"(-script\\.pyw|\\.exe)?$", "", sys.argv[0])
            sys.exit({function}())
        """))
    script.chmod(0o755)
    return script


def run_tamberlox(args, cwd, home, entry="module", env=None, path_dirs=(), timeout=120):
    """Runs the command line with `args` in `cwd` and returns the completed process.

    The child gets the test run's environment without the interpreter switches, HOME = `home`,
    and `env` on top; `path_dirs` come first on its PYTHONPATH.
    """
    child_env = {name: value for name, value in os.environ.items()
                 if name not in INTERPRETER_SWITCHES}
    child_env["HOME"] = str(home)
    child_env["KV_SENTRY_ENABLED"] = "false"
    child_env["KV_SERVER_API_URL"] = REFUSING_SERVICE
    child_env.update(env or {})
    python_path = [str(p) for p in path_dirs]
    python_path += [p for p in sys.path if p]
    child_env["PYTHONPATH"] = os.pathsep.join(python_path)
    if entry == "module":
        command = [sys.executable, "-m", "tamberlox", *args]
    else:
        command = [sys.executable, str(write_console_script(home)), *args]
    return subprocess.run(
        command,
        env=child_env,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=default_interrupt,
    )
