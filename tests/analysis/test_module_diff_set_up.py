"""What a differ sets up before it compares anything, its logger and the clip line of the running
module frame, comes from the pieces as they are: a patched function or method, or a path class of
the developer's, is asked like the original."""

import pathlib

import pytest

from support.module_models import model_of, write_source
from tamberlox.keldro.foundation.logs import LogManager, log_manager
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff
from tamberlox.keldro.utils import frame_utils

OLD_TEXT = "x = 1\nrun()\ny = 1\n"
NEW_TEXT = "a = 1\nx = 1\nrun()\ny = 1\n"


@pytest.fixture
def versions(tmp_path):
    path = write_source(tmp_path / "pkg" / "mod.py", OLD_TEXT)
    old, new = model_of(tmp_path / "old", OLD_TEXT), model_of(tmp_path / "new", NEW_TEXT)
    old.file = new.file = path
    return path, old, new


def running(filename, run):
    exec(compile(OLD_TEXT, filename, "exec"), {"run": run})


def clip_line_while_running(filename, old, new):
    seen = []
    running(filename, lambda: seen.append(ModuleDiff(old=old, new=new).clip_line))
    return seen[0]


def test_clip_line_of_the_running_frame(versions):
    path, old, new = versions
    assert clip_line_while_running(str(path), old, new) == 3


def test_a_path_class_of_its_own_is_asked_for_its_text(versions, tmp_path):
    path, old, new = versions

    class Elsewhere(type(pathlib.Path())):
        def __str__(self):
            return str(path)

    old.file = Elsewhere(tmp_path / "elsewhere.py")
    assert clip_line_while_running(str(path), old, new) == 3


def test_a_replaced_module_frame_is_called_with_the_path(versions, monkeypatch):
    path, old, new = versions
    asked = []

    def module_frame(wanted):
        asked.append(wanted)
        return None

    monkeypatch.setattr(frame_utils, "module_frame", module_frame)
    assert clip_line_while_running(str(path), old, new) is None
    assert len(asked) == 1 and asked[0] is old.file
    monkeypatch.undo()
    assert clip_line_while_running(str(path), old, new) == 3


def test_logger_is_the_managers_logger(versions):
    _, old, new = versions
    logger, expected = ModuleDiff(old=old, new=new).logger, log_manager.get_logger("CP")
    assert type(logger) is type(expected)
    assert (logger.name, logger.manager) == (expected.name, expected.manager) == ("CP", log_manager)


class RecordingLogger:
    def __init__(self):
        self.messages = []

    def info(self, msg, data=None, **_):
        self.messages.append(msg)

    debug = info


@pytest.mark.parametrize("where", ["class", "instance"])
def test_a_replaced_get_logger_is_asked(where, versions, monkeypatch):
    path, old, new = versions
    asked, made = [], RecordingLogger()
    original = log_manager.get_logger

    def get_logger(*arguments):
        name = arguments[-1]
        asked.append(name)
        # Modules that load meanwhile take their loggers for good: only the differ's is replaced.
        return made if name == "CP" else original(name)

    if where == "class":
        monkeypatch.setattr(LogManager, "get_logger", get_logger)
    else:
        # In the instance's own dictionary, from which the undo takes it out again: an attribute
        # set on the instance would stay behind there, holding the bound method of the class.
        monkeypatch.setitem(vars(log_manager), "get_logger", get_logger)
    seen = []
    running(str(path), lambda: seen.append(ModuleDiff(old=old, new=new)))
    assert asked.count("CP") == 1 and seen[0].logger is made
    assert made.messages[0] == "Creating" and made.messages[-1] == "Correcting clip line to 3"
