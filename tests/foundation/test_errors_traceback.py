"""The developer's traceback: the system's frames and the import machinery's frames left out."""

import traceback

import pytest

from tamberlox.keldro.foundation import errors
from tamberlox.keldro.utils import common, frame_utils

HEADER = "Traceback (most recent call last):"

# Code files that the system counts as its own (an obfuscated copy of the product package).
OWN_SOURCE = """\
def own_call(callback):
    return callback()


def own_catch(callback):
    try:
        callback()
    except Exception as exc:
        return exc


def own_failure():
    raise RuntimeError("inside the system")
"""

IMPORTLIB_SOURCE = """\
def _call_with_frames_removed(f, *args):
    return f(*args)
"""

FROZEN_SOURCE = """\
def frozen_call(f, *args):
    return f(*args)
"""

USER_SOURCE = """\
def user_entry(run):
    return run(user_failure)


def user_failure():
    raise ValueError("user failure")


def raise_again():
    try:
        user_failure()
    except ValueError as exc:
        raise exc
"""


def load(source, filename):
    namespace = {}
    exec(compile(source, str(filename), "exec"), namespace)
    return namespace


@pytest.fixture
def code(tmp_path):
    own_file = tmp_path / "tamberlox" / "__obfuscated__" / "own.py"
    names = {}
    names.update(load(OWN_SOURCE, own_file))
    names.update(load(IMPORTLIB_SOURCE, tmp_path / "loader.py"))
    names.update(load(FROZEN_SOURCE, "<frozen importlib._bootstrap_external>"))
    names.update(load(USER_SOURCE, tmp_path / "app.py"))
    names["own_file"] = str(own_file)
    return names


@pytest.fixture
def printed(monkeypatch):
    texts = []
    monkeypatch.setattr(common, "print_error", texts.append)
    return texts


def caught(callback):
    try:
        callback()
    except Exception as exc:  # noqa: BLE001
        return exc
    raise AssertionError("no failure")


def test_own_and_importlib_frames_are_dropped(code, printed):
    own_call, via_importlib = code["own_call"], code["_call_with_frames_removed"]
    frozen_call = code["frozen_call"]

    def run(failure):
        return frozen_call(own_call, failure)

    exc = caught(lambda: own_call(lambda: via_importlib(code["user_entry"], run)))
    errors.format_user_traceback(exc)
    (text,) = printed
    assert text.startswith(HEADER + "\n")
    assert "in user_entry" in text and "in user_failure" in text and "in run" in text
    assert "in own_call" not in text and code["own_file"] not in text
    assert "in _call_with_frames_removed" not in text and "in frozen_call" not in text
    assert "<frozen importlib._bootstrap_external>" not in text
    assert text.rstrip().endswith("ValueError: user failure")


def test_header_is_printed_when_every_frame_is_dropped(code, printed):
    exc = code["own_catch"](code["own_failure"])
    errors.format_user_traceback(exc)
    assert printed == [HEADER + "\nRuntimeError: inside the system\n"]


def test_a_frame_met_twice_is_printed_once_at_its_first_place(code, printed):
    exc = caught(code["raise_again"])
    pairs = errors.walk_user_frames(exc.__traceback__)
    walked = [(frame.f_code.co_name, line) for frame, line in pairs]
    # The chain is: caught, raise_again at 13 (raise exc), raise_again at 11, user_failure at 6.
    assert walked[0][0] == "caught"
    assert walked[1:] == [("raise_again", 11), ("user_failure", 6)]
    errors.format_user_traceback(exc)
    (text,) = printed
    assert text.count("in raise_again") == 1
    assert "line 11, in raise_again" in text and "line 13" not in text
    assert text.index("in raise_again") < text.index("in user_failure")


def test_walk_of_no_traceback_is_empty():
    assert errors.walk_user_frames(None) == []


def test_chained_exceptions_are_filtered_too(code, printed):
    try:
        code["own_call"](code["own_failure"])
    except RuntimeError:
        exc = caught(code["user_failure"])
    errors.format_user_traceback(exc)
    (text,) = printed
    assert "RuntimeError: inside the system" in text
    assert "During handling of the above exception" in text
    assert "in own_call" not in text and "in own_failure" not in text
    assert "in user_failure" in text


def test_standard_walker_is_put_back_when_formatting_fails(code, monkeypatch, printed):
    def failing_test(frame):
        raise RuntimeError("frame test failed")

    monkeypatch.setattr(frame_utils, "is_own_frame", failing_test)
    standard = traceback.walk_tb
    with pytest.raises(RuntimeError, match="frame test failed"):
        errors.format_user_traceback(caught(code["user_failure"]))
    assert traceback.walk_tb is standard
    assert printed == []


def test_traceback_is_printed_in_red_on_the_saved_error_stream(code, capfd):
    errors.format_user_traceback(caught(code["user_failure"]))
    err = capfd.readouterr().err
    assert err.startswith("\x1b[38;2;255;0;0m" + HEADER)
    assert "ValueError: user failure" in err
