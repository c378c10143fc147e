"""The command line as a developer types it: each path's exact output and exit code."""

import pytest

from support.launch import ENTRIES, red, run_tamberlox

BRAND = "\x1b[38;2;255;114;0m"
INFO = "\x1b[38;2;0;225;225m"
RESET = "\x1b[0m"

HELP_TABLE = (
    f"{INFO}INFO{RESET}\n"
    f"{BRAND}  version     {RESET} 0.9.1\n"
    "\n"
    f"{INFO}COMMANDS{RESET}\n"
    f"{BRAND}  help/-h{RESET}" + " " * 5 + " Shows this help\n"
    f"{BRAND}  run{RESET}" + " " * 9 + " Runs a python file. Add -m to run a module.\n"
)

PROGRAM = "open('ran', 'w').close()\n"


@pytest.fixture
def project(tmp_path):
    cwd = tmp_path / "project"
    cwd.mkdir()
    (cwd / "app.py").write_text(PROGRAM)
    (cwd / "tool.exe").write_text(PROGRAM)
    (cwd / "folder").mkdir()
    (cwd / "UPPER.PY").write_text(PROGRAM)
    home = tmp_path / "home"
    home.mkdir()
    return cwd, home


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("word", ["help", "-h", "--help"])
def test_help_prints_the_version_and_the_visible_commands(project, entry, word):
    cwd, home = project
    result = run_tamberlox([word], cwd, home, entry=entry)
    assert (result.returncode, result.stdout, result.stderr) == (0, HELP_TABLE, "")


def test_help_columns_line_up_with_the_version():
    visible = [line.replace(BRAND, "").replace(RESET, "") for line in HELP_TABLE.splitlines()]
    columns = {line.index(text) for line, text in
               [(visible[1], "0.9.1"), (visible[4], "Shows"), (visible[5], "Runs")]}
    assert columns == {15}


# (command line after the program name, lines on the error stream)
FAILURES = [
    ([], ["No command provided"]),
    (["bogus"], ["Invalid command bogus"]),
    (["-m", "app.py"], ["Invalid command -m"]),
    (["Run", "app.py"], ["Invalid command Run"]),
    (["help", "x"], ["Expected exactly 0 arguments"]),
    (["help", "-v"], ['Unexpected flag "-v"']),
    (["help", "-v", "x"], ["Expected exactly 0 arguments", 'Unexpected flag "-v"']),
    (["run", "-x", "-y", "app.py"], ['Unexpected flag "-x"', 'Unexpected flag "-y"']),
    (["run", "-x", "missing.py"], ['Unexpected flag "-x"']),
    (["run", "missing.py"], ['File "missing.py" does not exist']),
    (["run", "sub/missing.py", "a"], ['File "sub/missing.py" does not exist']),
    (["run", "-m", "nosuch"], ['Module "nosuch" not found']),
    (["run", "-m", "nosuch.sub"], ['Module "nosuch.sub" not found']),
    (["run", "-m", "missing.py"], ['Module "missing.py" not found']),
    (["run"], ["Expected a file or module to run"]),
    (["run", "-u"], ["Expected a file or module to run"]),
    (["run", "tool.exe"], ["Running .exe files is not supported; give a Python file or module."]),
    (["run", "folder"], ["The program to run was found neither as a file, nor as a module, "
                         "nor on the search path."]),
    (["run", "APP.PY"], ['File "APP.PY" does not exist']),
    (["run", "UPPER.PY"], ["The program to run was found neither as a file, nor as a module, "
                           "nor on the search path."]),
    (["pydev_proxy"], ["Expected a debugger command line with --file"]),
    (["pydev_proxy", "debugger.py", "--port", "1"],
     ["Expected a debugger command line with --file"]),
    (["pydev_proxy", "-m", "d.py", "--file", "app.py"], ['Unexpected flag "-m"']),
]


@pytest.mark.parametrize("argv, errors", FAILURES, ids=[" ".join(a) or "-" for a, _ in FAILURES])
def test_command_line_errors_print_red_lines_and_exit_with_1(project, argv, errors):
    cwd, home = project
    result = run_tamberlox(argv, cwd, home, env={"PATH": str(home / "nothing")})
    assert result.returncode == 1, result.stderr
    assert result.stderr == "".join(red(line) + "\n" for line in errors)
    assert result.stdout == ""
    assert not (cwd / "ran").exists()


@pytest.mark.parametrize("entry", ENTRIES)
def test_both_entries_report_errors_alike(project, entry):
    cwd, home = project
    result = run_tamberlox(["run", "missing.py"], cwd, home, entry=entry)
    assert (result.returncode, result.stderr) == (1, red('File "missing.py" does not exist') + "\n")


@pytest.mark.parametrize("argv, text", [
    (["help", "-h"], "Shows this help"),
    (["-h", "-h", "x"], "Shows this help"),
    (["run", "-h", "app.py"], "Runs a python file. Add -m to run a module."),
    (["run", "-h", "missing.py"], "Runs a python file. Add -m to run a module."),
    (["pydev_proxy", "-h"], "Pydev proxy"),
])
def test_a_first_h_item_prints_the_commands_help_and_runs_nothing(project, argv, text):
    cwd, home = project
    result = run_tamberlox(argv, cwd, home)
    assert (result.returncode, result.stdout, result.stderr) == (0, text + "\n", "")
    assert not (cwd / "ran").exists()


def test_h_after_the_first_item_is_an_ordinary_flag(project):
    cwd, home = project
    result = run_tamberlox(["run", "-u", "-h", "app.py"], cwd, home)
    assert (result.returncode, result.stderr) == (1, red('Unexpected flag "-h"') + "\n")
