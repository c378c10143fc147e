"""Programs started with `run`: what the program sees of itself and how its end ends the run."""

import json
import os
import textwrap

import pytest

from support.launch import ENTRIES, run_tamberlox

# The program reports what it sees as one JSON line.
REPORT = textwrap.dedent("""\
    import json as _json, os as _os, sys as _sys
    from tamberlox.keldro.core.core_handle import core_handle as _handle
    print(_json.dumps({
        "argv": _sys.argv,
        "name": str(__name__),
        "is_main": __name__ == "__main__",
        "file": __file__,
        "main_module": _sys.modules["__main__"].__dict__ is globals(),
        "former_main": getattr(_sys.modules.get("__kv_main__"), "__name__", None),
        "unbuffered": _os.environ.get("PYTHONUNBUFFERED"),
        "root": str(_handle.core.root),
    }))
    """)


def report_of(result):
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
    assert len(lines) == 1, result.stdout
    return json.loads(lines[0])


@pytest.fixture
def project(tmp_path):
    cwd = tmp_path / "project"
    cwd.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    (cwd / "app.py").write_text(REPORT)
    package = cwd / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "helper.py").write_text("VALUE = 'helped'\n")
    (package / "tool.py").write_text(REPORT)
    (package / "__main__.py").write_text("from . import helper\nprint(helper.VALUE)\n" + REPORT)
    plain = cwd / "plainpkg"
    plain.mkdir()
    (plain / "__init__.py").write_text(REPORT)
    return cwd, home


@pytest.mark.parametrize("entry", ENTRIES)
def test_a_file_runs_as_main_with_its_arguments_as_typed(project, entry):
    cwd, home = project
    report = report_of(run_tamberlox(["run", "app.py", "a", "-b"], cwd, home, entry=entry))
    assert report["argv"] == ["app.py", "a", "-b"]
    assert (report["name"], report["is_main"], report["main_module"]) == ("__main__", True, True)
    # As the interpreter gives a main script: the absolute path.
    assert report["file"] == str(cwd / "app.py")
    assert report["former_main"] == "__main__"
    assert report["root"] == str(cwd)


def test_a_file_in_a_subdirectory_keeps_its_relative_path(project):
    cwd, home = project
    (cwd / "sub").mkdir()
    (cwd / "sub" / "inner.py").write_text(REPORT)
    report = report_of(run_tamberlox(["run", "sub/inner.py", "x"], cwd, home))
    assert report["argv"] == ["sub/inner.py", "x"]
    assert report["root"] == str(cwd)


@pytest.mark.parametrize("argv, unbuffered, program_argv", [
    (["run", "app.py", "-u"], None, ["app.py", "-u"]),
    (["run", "-u", "app.py"], "1", ["app.py"]),
])
def test_u_before_the_target_sets_unbuffered_streams_after_it_is_the_programs(
        project, argv, unbuffered, program_argv):
    cwd, home = project
    report = report_of(run_tamberlox(argv, cwd, home))
    assert report["unbuffered"] == unbuffered
    assert report["argv"] == program_argv


@pytest.mark.parametrize("flags", [["-m"], ["-m", "-u"], ["-u", "-m"]])
def test_a_module_runs_as_main_under_its_dotted_name(project, flags):
    cwd, home = project
    report = report_of(run_tamberlox(["run", *flags, "pkg.tool", "a"], cwd, home))
    tool = str(cwd / "pkg" / "tool.py")
    assert report["argv"] == [tool, "a"]
    assert (report["name"], report["is_main"], report["main_module"]) == ("pkg.tool", True, True)
    assert report["file"] == tool
    assert report["unbuffered"] == ("1" if "-u" in flags else None)


def test_a_package_runs_its_main_file_which_imports_its_siblings(project):
    cwd, home = project
    # Without the banner the program's own first line comes first.
    result = run_tamberlox(["run", "-m", "pkg", "x"], cwd, home, env={"KV_PRINT_LOGO": "0"})
    report = report_of(result)
    assert result.stdout.splitlines()[0] == "helped"
    assert report["argv"] == [str(cwd / "pkg" / "__main__.py"), "x"]
    assert (report["name"], report["is_main"]) == ("pkg", True)


def test_a_package_without_a_main_file_runs_its_init(project):
    cwd, home = project
    report = report_of(run_tamberlox(["run", "-m", "plainpkg"], cwd, home))
    assert report["argv"] == [str(cwd / "plainpkg" / "__init__.py")]
    assert (report["name"], report["is_main"]) == ("plainpkg", True)


def test_a_script_on_path_runs_from_the_first_directory_that_holds_it(project, tmp_path):
    cwd, home = project
    first, second = tmp_path / "bin1", tmp_path / "bin2"
    for directory in (first, second):
        directory.mkdir()
        (directory / "tool").write_text(REPORT + f"print({str(directory)!r})\n")
    (cwd / "tool").write_text("raise SystemExit('the working directory is not searched')\n")
    path = os.pathsep.join([str(tmp_path / "none"), str(first), str(second)])
    result = run_tamberlox(["run", "tool", "x", "-y"], cwd, home, env={"PATH": path})
    report = report_of(result)
    assert report["argv"] == [str(first / "tool"), "x", "-y"]
    assert (report["name"], report["is_main"]) == ("__main__", True)
    assert result.stdout.splitlines()[-1] == str(first)


def test_an_empty_path_entry_finds_the_script_in_the_working_directory(project, tmp_path):
    cwd, home = project
    (cwd / "tool").write_text(REPORT)
    path = os.pathsep.join([str(tmp_path / "none"), ""])
    report = report_of(run_tamberlox(["run", "tool"], cwd, home, env={"PATH": path}))
    assert report["argv"] == ["tool"]


def test_the_working_directory_comes_first_on_the_module_path(project):
    cwd, home = project
    # A standard module that the run itself never imports: the program's own file wins.
    (cwd / "colorsys.py").write_text("SHADOW = True\n")
    (cwd / "uses.py").write_text(
        "import colorsys, sys\nprint(getattr(colorsys, 'SHADOW', False), sys.path[0])\n")
    result = run_tamberlox(["run", "uses.py"], cwd, home)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == f"True {cwd}"


# (program, exit code, text the error stream holds)
ENDINGS = [
    ("print('done')\n", 0, None),
    ("import sys\nsys.exit(3)\n", 3, None),
    ("import sys\nsys.exit(0)\n", 0, None),
    ("raise ValueError('broken program')\n", 1, "ValueError: broken program"),
    ("def f():\n    raise KeyError('deep')\nf()\n", 1, "KeyError: 'deep'"),
    ("raise KeyboardInterrupt\n", 0, None),
]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("program, code, error", ENDINGS,
                         ids=["returns", "exit-3", "exit-0", "raises", "raises-deep", "interrupt"])
def test_the_programs_end_gives_the_exit_code(project, entry, program, code, error):
    cwd, home = project
    (cwd / "end.py").write_text(program)
    result = run_tamberlox(["run", "end.py"], cwd, home, entry=entry)
    assert result.returncode == code, result.stderr
    if error:
        assert "Traceback" in result.stderr and error in result.stderr
        assert "end.py" in result.stderr
