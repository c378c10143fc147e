"""The exception types of the errors module: bases, fields, derived line and message, pickling,
and the mapping of the C++ exception types."""

import dataclasses
import pickle
from pathlib import Path

import pytest

from tamberlox.keldro.foundation import errors
from tamberlox.keldro.foundation.errors import (
    ReloaderError,
    ReloaderMessageError,
    UserError,
    UserMessageError,
)


def run_file(path, source, filename=None, call=None):
    """Runs `source` as the module `path` (code file `filename`, default the path) and returns
    the exception that it raised, with its traceback, as seen here."""
    namespace = {"__name__": "app"}
    exec(compile(source, str(filename or path), "exec"), namespace)
    try:
        call(namespace)
    except Exception as exc:  # noqa: BLE001 - any failure of the developer's code
        return exc
    raise AssertionError("the code did not fail")


NESTED = """\
def outer(callback):
    return callback(inner)


def inner():
    raise ValueError("boom")
"""


def test_public_names_and_bases():
    assert errors.__all__ == [
        "ReloaderMessageError",
        "UserMessageError",
        "reloader_errors",
        "UserError",
        "user_code",
        "defensive_code",
    ]
    assert errors.USER_ERROR_MARKER == "__kv_user_error__"
    for cls in (ReloaderError, ReloaderMessageError, UserMessageError):
        assert issubclass(cls, Exception)
    assert issubclass(UserError, BaseException) and not issubclass(UserError, Exception)
    assert not issubclass(ReloaderMessageError, ReloaderError)
    for cls in (ReloaderError, ReloaderMessageError, UserMessageError, UserError):
        assert cls.__module__ == "tamberlox.keldro.foundation.errors"


def test_user_error_fields():
    fields = dataclasses.fields(UserError)
    assert [f.name for f in fields] == ["exception", "path", "tb", "line", "message"]
    assert [f.name for f in fields if f.init] == ["exception", "path", "tb"]


@pytest.mark.parametrize("cls", [ReloaderMessageError, UserMessageError])
@pytest.mark.parametrize("by_keyword", [False, True])
def test_message_errors_behave_as_exceptions(cls, by_keyword):
    error = cls(message="Watched file vanished") if by_keyword else cls("Watched file vanished")
    assert error.message == "Watched file vanished"
    assert error.args == ("Watched file vanished",)
    assert str(error) == "Watched file vanished"
    assert error == cls("Watched file vanished") and error != cls("other")
    with pytest.raises(cls) as caught:
        raise error
    assert caught.value is error
    copy = pickle.loads(pickle.dumps(error, pickle.HIGHEST_PROTOCOL))
    assert type(copy) is cls and copy == error and copy.args == error.args


def test_reloader_error_takes_no_text():
    assert ReloaderError() == ReloaderError()
    assert str(ReloaderError()) == ""
    assert pickle.loads(pickle.dumps(ReloaderError())) == ReloaderError()
    with pytest.raises(TypeError):
        ReloaderError("text")


def test_line_is_the_innermost_frame_of_the_file(tmp_path):
    path = tmp_path / "app.py"
    exc = run_file(path, NESTED, call=lambda ns: ns["outer"](lambda f: f()))
    # The file occurs twice in the chain: outer (line 2) and, below the test's lambda, inner.
    error = UserError(exc, path, exc.__traceback__)
    assert error.line == 6
    assert error.tb.tb_frame.f_code.co_name == "inner"
    assert error.message == "ValueError: boom"
    assert error.exception is exc


def test_failure_outside_the_file_gives_minus_one(tmp_path):
    exc = run_file(tmp_path / "app.py", NESTED, call=lambda ns: ns["outer"](lambda f: f()))
    error = UserError(exc, tmp_path / "other.py", exc.__traceback__)
    assert (error.line, error.tb) == (-1, None)
    assert UserError(exception=exc, path=tmp_path / "app.py", tb=None).line == -1


@pytest.mark.parametrize("relative_side", ["path", "code_file"])
def test_relative_and_absolute_paths_match(tmp_path, monkeypatch, relative_side):
    monkeypatch.chdir(tmp_path)
    absolute = tmp_path / "app.py"
    code_file = "app.py" if relative_side == "code_file" else absolute
    path = Path("app.py") if relative_side == "path" else absolute
    exc = run_file(absolute, NESTED, filename=code_file, call=lambda ns: ns["inner"]())
    assert UserError(exc, path, exc.__traceback__).line == 6


def test_syntax_error_names_its_own_line(tmp_path):
    path = tmp_path / "app.py"
    try:
        compile("a = 1\nb = 2\nc = (\n", str(path), "exec")
    except SyntaxError as exc:
        syntax_error = exc
    assert syntax_error.lineno == 3
    tb = syntax_error.__traceback__
    error = UserError(syntax_error, path, tb)
    assert error.line == 3
    assert error.tb is tb  # left as given: it names no frame of the file
    assert error.message.startswith("SyntaxError: ")


@pytest.mark.parametrize(
    "syntax_error",
    [SyntaxError("no position"), SyntaxError("line zero", ("app.py", 0, 1, "x"))],
    ids=["lineno_none", "lineno_zero"],
)
def test_syntax_error_without_line_gives_minus_one(tmp_path, syntax_error):
    assert UserError(syntax_error, tmp_path / "app.py", None).line == -1


class ConfigProblem(Exception):
    pass


@pytest.mark.parametrize(
    "exc, message",
    [
        (ValueError(), "ValueError: "),
        (ConfigProblem("no hooks"), "ConfigProblem: no hooks"),
        (KeyError("key"), "KeyError: 'key'"),
    ],
)
def test_message_is_class_name_and_text(exc, message):
    error = UserError(exc, Path("app.py"), None)
    assert error.message == message
    assert str(error) == message


def test_user_error_pickles_without_its_traceback(tmp_path):
    path = tmp_path / "app.py"
    exc = run_file(path, NESTED, call=lambda ns: ns["inner"]())
    error = UserError(exc, path, exc.__traceback__)
    copy = pickle.loads(pickle.dumps(error, pickle.HIGHEST_PROTOCOL))
    assert type(copy) is UserError
    assert (copy.path, copy.line, copy.message, copy.tb) == (path, 6, "ValueError: boom", None)
    assert type(copy.exception) is ValueError and copy.exception.args == ("boom",)


def test_user_error_is_caught_only_by_name():
    error = UserError(ValueError("x"), Path("app.py"), None)
    with pytest.raises(UserError):
        try:
            raise error
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("a UserError was caught as an ordinary exception")


@pytest.mark.parametrize(
    "kind, cls, message",
    [
        ("ReloaderMessageError", ReloaderMessageError, "Cannot reload"),
        ("UserMessageError", UserMessageError, "No such script"),
        ("ReloaderError", ReloaderError, None),
    ],
)
def test_cpp_errors_reach_python_as_their_classes(kind, cls, message):
    with pytest.raises(cls) as caught:
        errors._throw_error(kind, message or "")
    assert type(caught.value) is cls
    if message is not None:
        assert caught.value.message == message and str(caught.value) == message
