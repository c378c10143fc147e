"""A source the interpreter cannot compile (a syntax error, a bad indent, a null byte, bytes of
no encoding) fails under `tamberlox run` as it fails under plain Python: an import of it raises
the same error, which the program can catch and go on; uncaught, or in the main file, the same
report on stderr and exit code 1."""

import re
import subprocess
import sys

import pytest

from tests.support.running_program import Project, run_env

ANSI = re.compile(r"\x1b\[[0-9;]*m")

# name -> the bytes of a file that does not compile
BROKEN = {
    "syntax error": b"def f(:\n    pass\n",
    "indentation error": b"if True:\nx = 1\n",
    "tab error": b"if 1:\n\tx = 1\n        y = 2\n",
    "null byte": b"x = 1\x00\n",
    "undecodable bytes": b'x = "\xff"\n',
    "unknown encoding": b"# -*- coding: no-such-codec -*-\nx = 1\n",
}

CATCHING_APP = """\
try:
    import broken
except Exception as error:
    print("caught", type(error).__name__, error.args, flush=True)
    print("marked", hasattr(error, "__kv_user_error__") or None, flush=True)
print("after", flush=True)
"""


@pytest.fixture
def project(tmp_path):
    return Project(tmp_path / "project")


def plain_python(project, main):
    return subprocess.run([sys.executable, main], cwd=project.root, env=run_env(project.home),
                          capture_output=True, text=True, timeout=60)


def under_tamberlox(project, main):
    return project.run("run", main, env={"KV_PRINT_LOGO": "0"})


def program_lines(stdout):
    return [line for line in stdout.splitlines()
            if line.startswith(("caught", "after", "marked"))]


def normalised(text):
    return ANSI.sub("", text).rstrip("\n") + "\n"


@pytest.mark.parametrize("text", BROKEN.values(), ids=BROKEN)
def test_the_program_catches_the_error_plain_python_raises_and_goes_on(project, text):
    project.write("app.py", CATCHING_APP)
    project.path("broken.py").write_bytes(text)
    expected = plain_python(project, "app.py")
    assert expected.returncode == 0, expected.stderr
    result = under_tamberlox(project, "app.py")
    assert result.returncode == 0, result.stdout + result.stderr
    plain = program_lines(expected.stdout)
    # The error is the developer's to the system: it carries the mark plain Python has no use for.
    assert program_lines(result.stdout) == [line.replace("marked None", "marked True")
                                            for line in plain]
    assert "internal error" not in result.stdout + result.stderr


def test_a_caught_syntax_error_keeps_its_place_in_the_file(project):
    project.write("app.py", """\
        try:
            import broken
        except SyntaxError as error:
            print("caught", error.lineno, error.filename, flush=True)
        print("after", flush=True)
        """)
    project.path("broken.py").write_bytes(b"x = 1\n\ndef f(:\n")
    result = under_tamberlox(project, "app.py")
    assert result.returncode == 0, result.stdout + result.stderr
    assert program_lines(result.stdout) == [f"caught 3 {project.path('broken.py')}", "after"]


# Plain Python reads a main script with its own reader, not as an import reads a module: for
# bytes that do not decode it reports otherwise (a null byte even runs), while the run reads
# every file as an import does. Those cases are compared for an imported module only.
UNCAUGHT = [("imported module", name) for name in BROKEN] + [
    ("main file", name) for name in ("syntax error", "indentation error", "tab error")]


@pytest.mark.parametrize("where, name", UNCAUGHT, ids=[" ".join(case) for case in UNCAUGHT])
def test_an_uncaught_error_prints_plain_pythons_report_and_exits_1(project, where, name):
    text = BROKEN[name]
    if where == "main file":
        project.path("app.py").write_bytes(text)
    else:
        project.write("app.py", "import broken\n")
        project.path("broken.py").write_bytes(text)
    expected = plain_python(project, "app.py")
    assert expected.returncode == 1
    result = under_tamberlox(project, "app.py")
    assert result.returncode == 1, result.stdout + result.stderr
    report = normalised(result.stderr)
    if where == "main file":
        # The run's report of the developer's error always opens with the traceback header,
        # also where no frame of the developer's is left to show.
        header = "Traceback (most recent call last):\n"
        assert report.startswith(header)
        report = report[len(header):]
    assert report == normalised(expected.stderr)
    assert "internal error" not in result.stdout
