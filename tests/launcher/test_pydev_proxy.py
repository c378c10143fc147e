"""`pydev_proxy`: a pydevd command line turned into one that runs this package under pydevd.

A stand-in `pydevd` first on the module path prints the argument list it is given and runs
nothing.
"""

import json

import pytest

from support.launch import ENTRIES, run_tamberlox
from support.pydevd_stubs import STUB_PYDEVD, write_tree

CASES = [
    (["D", "--port", "5678", "--file", "app.py", "x"],
     ['"D"', "--module", "--port", "5678", "--file", "tamberlox", "run", "app.py", "x"]),
    (["D", "--module", "--port", "5678", "--file", "pkg.tool", "-v"],
     ['"D"', "--module", "--module", "--port", "5678", "--file", "tamberlox", "run", "-m",
      "pkg.tool", "-v"]),
    (["-u", "D", "--file", "app.py"],
     ['"D"', "--module", "--file", "tamberlox", "run", "app.py"]),
    (["D", "--file"], ['"D"', "--module", "--file", "tamberlox", "run"]),
    (["D", "--file", "a.py", "--file", "b.py"],
     ['"D"', "--module", "--file", "tamberlox", "run", "a.py", "--file", "b.py"]),
]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("items, expected", CASES, ids=[str(i) for i in range(len(CASES))])
def test_the_debugger_gets_the_rewritten_command_line(tmp_path, entry, items, expected):
    stub = write_tree(tmp_path / "stub", STUB_PYDEVD)
    home = tmp_path / "home"
    home.mkdir()
    result = run_tamberlox(["pydev_proxy", *items], tmp_path, home, entry=entry,
                           path_dirs=[stub])
    assert (result.returncode, result.stderr) == (0, "")
    assert json.loads(result.stdout) == expected
