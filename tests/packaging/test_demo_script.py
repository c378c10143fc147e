"""The demo that `scripts/demo` runs, after its set-up, against the modules under test: the
running program must pick up the saved edit and keep its state."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from tests.support.child import INTERPRETER_SWITCHES, default_interrupt

DEMO = Path(__file__).resolve().parents[2] / "demo"


def test_the_demo_shows_the_running_program_use_the_saved_edit(tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    for name in ("app.py", "shop.py"):
        shutil.copy(DEMO / name, project)
    env = {name: value for name, value in os.environ.items() if name not in INTERPRETER_SWITCHES}
    env.update(PYTHONPATH=os.pathsep.join(p for p in sys.path if p), HOME=str(tmp_path))
    result = subprocess.run(
        [sys.executable, str(DEMO / "drive.py"), sys.executable, "-m", "tamberlox"],
        cwd=project, env=env, capture_output=True, text=True, timeout=120,
        preexec_fn=default_interrupt)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    saved = lines.index(">>> saved shop.py: report() now adds up the takings")
    assert "4 sold" in lines[:saved]
    after = lines[saved + 1:]
    assert any("Update Method: Till.report" in line for line in after)
    # The count goes on from where it was, and the takings are those of every sale: the till's
    # state was kept.
    first_taken = next(line for line in after if line.endswith(" taken"))
    sold, taken = re.fullmatch(r"(\d+) sold, (\d+)\.00 taken", first_taken).groups()
    assert int(sold) >= 5 and int(taken) == 2 * int(sold)
    assert lines[-1] == ">>> the running program used the new report() and kept its count of sales"
