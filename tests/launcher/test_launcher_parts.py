"""The launcher's classes used directly: command splitting, runners and the executor's choice."""

import importlib
import os
import sys
from pathlib import Path

import pytest

import tamberlox.keldro as package
from tamberlox.keldro.core import launcher
from tamberlox.keldro.foundation.errors import UserMessageError
from tamberlox.keldro.telemetry.sanitizer import sanitizer


def test_the_package_offers_the_launchers_names_in_order():
    assert launcher.__all__ == ["start", "Cli", "Command", "RunCommand", "HelpCommand",
                                "PydevProxyCommand"]
    for name in launcher.__all__:
        assert getattr(package, name) is getattr(launcher, name)
    for name in ("Session", "RunCommandExecutor", "FileRunner", "prepare_pydevd_import"):
        assert not hasattr(package, name)
    from tamberlox.keldro.selftest.test_harness import test_hooks
    assert package.test_hooks is test_hooks


@pytest.mark.parametrize("items, flags, args", [
    (["-m", "-u", "pkg.mod", "a", "-b"], ["-m", "-u"], ["pkg.mod", "a", "-b"]),
    (["app.py", "-u"], [], ["app.py", "-u"]),
    (["-x", "", "-y"], ["-x"], ["", "-y"]),
    (["-", "--"], ["-", "--"], []),
    ([], [], []),
])
def test_leading_dash_items_are_flags_and_the_rest_arguments(items, flags, args):
    command = launcher.RunCommand(launcher.Cli(), items)
    assert (command.flags, command.args, command.argv) == (flags, args, items)


@pytest.mark.parametrize("word, command", [
    ("help", launcher.HelpCommand), ("-h", launcher.HelpCommand),
    ("--help", launcher.HelpCommand), ("run", launcher.RunCommand),
    ("pydev_proxy", launcher.PydevProxyCommand),
])
def test_the_command_word_picks_the_command_with_the_remaining_items(word, command):
    chosen = launcher.Cli().get_command(["prog", word, "-u", "x"])
    assert type(chosen) is command
    assert chosen.argv == ["-u", "x"]


def test_messages():
    assert launcher.Command.expected_arguments_message(2) == "Expected exactly 2 arguments"
    assert launcher.Command.unexpected_flag_message("-q") == 'Unexpected flag "-q"'
    assert launcher.RunCommand.file_not_found_message(Path("a/b.py")) == 'File "a/b.py" does not exist'
    assert launcher.RunCommand.module_not_found_message("x.y") == 'Module "x.y" not found'
    assert launcher.Cli.invalid_command_message("go") == "Invalid command go"
    assert launcher.Cli.no_command_message() == "No command provided"


@pytest.fixture
def saved_main():
    saved = {name: sys.modules.get(name) for name in ("__main__", "__kv_main__")}
    yield saved
    for name, module in saved.items():
        if module is None:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = module


def test_install_as_main_keeps_the_former_main_module(saved_main):
    runner = launcher.FileRunner(["app.py"], Path("app.py"))
    first, second = object(), object()
    del sys.modules["__main__"]
    sys.modules.pop("__kv_main__", None)
    runner.install_as_main(first)
    assert sys.modules["__main__"] is first and "__kv_main__" not in sys.modules
    runner.install_as_main(second)
    assert sys.modules["__main__"] is second and sys.modules["__kv_main__"] is first


def test_runner_argument_vectors_and_log_data():
    args = ["app.py", "a", "b"]
    file_runner = launcher.FileRunner(args, Path("app.py"))
    assert file_runner.argv is args and file_runner.module_name == "__main__"
    assert file_runner.log_data() == {"module": sanitizer.full_name("__main__"),
                                      "path": sanitizer.path(Path("app.py"))}
    module_runner = launcher.ModuleRunner(args=["pkg.tool", "a"], path=Path("/p/pkg/tool.py"),
                                          module_name="pkg.tool")
    assert module_runner.argv == ["/p/pkg/tool.py", "a"]
    assert list(module_runner.log_data()) == ["module", "path"]
    entry = launcher.EntryPointRunner(args=["foo", "x"], path=Path("/bin/foo"))
    assert (entry.argv, entry.module_name) == (["/bin/foo", "x"], "__main__")


def test_the_base_runner_cannot_run():
    with pytest.raises(NotImplementedError):
        launcher.ProgramRunner(["a"], Path("a"), "a").run()
    with pytest.raises(NotImplementedError):
        launcher.ProcessSpawner(None).spawn()


@pytest.fixture
def module_root(tmp_path, monkeypatch):
    for name, text in {"single.py": "", "withmain/__init__.py": "",
                       "withmain/__main__.py": "", "plain/__init__.py": "",
                       "ns/part.py": ""}.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.invalidate_caches()
    yield tmp_path
    for name in ("single", "withmain", "plain", "ns"):
        sys.modules.pop(name, None)


@pytest.mark.parametrize("name, file", [
    ("single", "single.py"),
    ("withmain", "withmain/__main__.py"),
    ("plain", "plain/__init__.py"),
    ("ns", "ns/__init__.py"),
])
def test_a_module_target_picks_the_file_to_run(module_root, name, file):
    executor = launcher.RunCommandExecutor(launcher.RunCommand(launcher.Cli(), ["-m", name]))
    runner = executor.create_module_runner([name, "a"], module_name=name)
    assert type(runner) is launcher.ModuleRunner
    assert (runner.module_name, runner.path) == (name, module_root / file)
    assert runner.argv == [str(module_root / file), "a"]


def test_a_script_is_looked_up_in_path_order_and_exe_names_are_refused(tmp_path, monkeypatch):
    first, second = tmp_path / "one", tmp_path / "two"
    for directory in (first, second):
        (directory / "tool").mkdir(parents=True)
    monkeypatch.setenv("PATH", os.pathsep.join([str(tmp_path / "none"), str(first), str(second)]))
    executor = launcher.RunCommandExecutor(launcher.RunCommand(launcher.Cli(), ["tool"]))
    found = executor.find_script_on_path(["tool", "x"], "tool")
    assert type(found) is launcher.EntryPointRunner and found.path == first / "tool"
    assert executor.find_script_on_path(["other"], "other") is None
    (first / "tool.exe").write_text("")
    with pytest.raises(UserMessageError):
        executor.find_script_on_path(["tool.exe"], "tool.exe")
    monkeypatch.delenv("PATH")
    assert executor.find_script_on_path(["tool"], "tool") is None


def test_the_launcher_logs_under_its_own_name():
    from tamberlox.keldro.foundation.logs import log_manager
    expected = log_manager.get_logger("tamberlox.keldro.core.launcher")
    assert (launcher.logger.name, launcher.logger.manager) == (expected.name, expected.manager)
    assert launcher.logger is launcher.logger
    with pytest.raises(AttributeError):
        launcher.no_such_name
