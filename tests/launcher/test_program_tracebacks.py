"""The traceback of a program that fails reads as plain Python prints it: the developer's frames
(the main file, modules it imports, tracked or not) with their source lines, none of the
system's own frames and none of the import machinery's frames that Python hides."""

import re
import subprocess
import sys

import pytest

from support.launch import run_tamberlox


ANSI = re.compile(r"\x1b\[[0-9;]*m")

# (files of the project, the main file)
PROGRAMS = {
    "deep-in-main": ({"main.py": "def f():\n    raise KeyError('deep')\nf()\n"}, "main.py"),
    "call-into-module": ({
        "main.py": "import mod\nmod.g()\n",
        "mod.py": "def g():\n    raise ValueError('in mod')\n",
    }, "main.py"),
    "module-fails-at-import": ({
        "main.py": "import bad\n",
        "bad.py": "x = 1\nraise RuntimeError('at import')\n",
    }, "main.py"),
    "missing-module": ({"main.py": "import missing_thing_here\n"}, "main.py"),
    "package-imports-failing-sibling": ({
        "main.py": "import pkgx.sub\n",
        "pkgx/__init__.py": "from . import inner\n",
        "pkgx/inner.py": "1 / 0\n",
        "pkgx/sub.py": "",
    }, "main.py"),
    "module-fails-to-import-another": ({
        "main.py": "import outer\n",
        "outer.py": "import nowhere_to_be_found\n",
    }, "main.py"),
    "chained": ({
        "main.py": "try:\n    {}['k']\nexcept KeyError as e:\n    raise TypeError('again') from e\n",
    }, "main.py"),
}


def write(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def plain_python_stderr(cwd, main, python_path=()):
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": ":".join(str(p) for p in python_path)}
    result = subprocess.run([sys.executable, main], cwd=cwd, env=env, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 1
    return result.stderr


def normalised(text):
    return ANSI.sub("", text).rstrip("\n") + "\n"


@pytest.mark.parametrize("name", PROGRAMS)
def test_a_failing_program_shows_the_traceback_plain_python_shows(tmp_path, name):
    files, main = PROGRAMS[name]
    cwd, home = tmp_path / "project", tmp_path / "home"
    home.mkdir()
    write(cwd, files)
    expected = plain_python_stderr(cwd, main)
    assert "Traceback (most recent call last):" in expected
    result = run_tamberlox(["run", main], cwd, home, env={"KV_PRINT_LOGO": "0"})
    assert result.returncode == 1, result.stderr
    assert normalised(result.stderr) == normalised(expected)


def test_a_module_outside_the_project_shows_its_frames_too(tmp_path):
    cwd, home, outside = tmp_path / "project", tmp_path / "home", tmp_path / "outside"
    home.mkdir()
    write(cwd, {"main.py": "import outmod\n"})
    write(outside, {"outmod.py": "def h():\n    raise KeyError('outside')\nh()\n"})
    expected = plain_python_stderr(cwd, "main.py", [outside])
    result = run_tamberlox(["run", "main.py"], cwd, home, env={"KV_PRINT_LOGO": "0"},
                           path_dirs=[outside])
    assert result.returncode == 1, result.stderr
    assert normalised(result.stderr) == normalised(expected)
    assert "tamberlox" not in result.stderr
