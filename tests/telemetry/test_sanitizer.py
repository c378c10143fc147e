"""The anonymiser: pseudonyms for names, paths made of pseudonyms, directories out of texts."""

import os
import pathlib
import re
import sys
import types

import pytest

import tamberlox
from tamberlox.keldro.foundation import dev_options, logs
from tamberlox.keldro.telemetry import sanitizer as sanitizer_module
from tamberlox.keldro.telemetry.sanitizer import Sanitizer, sanitizer

FAIL = "<sanitize_fail>"


@pytest.fixture
def fresh():
    return Sanitizer()


@pytest.fixture
def options(monkeypatch):
    """Developer options that a test may change; every call of get_dev_options answers them."""
    current = dev_options.DevOptions()
    monkeypatch.setattr(dev_options, "get_dev_options", lambda: current)
    return current


@pytest.fixture
def warnings(monkeypatch):
    """What the sanitiser logs: (logger name, message, exc_info flag, exception being handled)."""
    seen = []

    class Logger:
        def __init__(self, name):
            self.name = name

        def warning(self, msg, exc_info=False, **_):
            seen.append((self.name, msg, exc_info, sys.exc_info()[1]))

    manager = types.SimpleNamespace(get_logger=Logger)
    monkeypatch.setattr(logs, "log_manager", manager)
    return seen


def test_module_exports():
    assert list(sanitizer_module.__all__) == ["Sanitizer", "sanitizer"]
    assert isinstance(sanitizer, Sanitizer)
    assert Sanitizer.__bases__ == (object,)
    assert Sanitizer.fail_text == FAIL
    assert Sanitizer.keep_patterns == ["\\*+", "~", "tamberlox", "py", ".*pydev.*", "<.*>"]


def test_vocabulary():
    words = sanitizer_module.pseudonym_words
    assert len(words) == 2020
    assert (words[0], words[19], words[20]) == ("cakeshop", "gin", "censoriously")
    assert words[20:25] == ["censoriously", "headdress", "schnapps", "guayaquil", "lifestyle"]
    assert words.count("milk") == 2
    assert all(word and word == word.lower() for word in words)


UNCHANGED = ["__init__", "__", "___", "*", "**", "~", "tamberlox", "py", "pydev", "_pydevd_bundle",
        "<module>", "<lambda>", "<>"]
RENAMED = ["", "pyx", "happy", "Tamberlox", "tamberloxx", "~~", "a\npydev", "<a\nb>", "<a>\n",
           "_init__", "__init_", "x*", "*\n"]


@pytest.mark.parametrize("name", UNCHANGED)
def test_names_that_stay_as_they_are(fresh, name):
    assert fresh.name(name) == name
    assert fresh.pseudonyms == {}


@pytest.mark.parametrize("name", RENAMED)
def test_other_names_get_pseudonyms(fresh, name):
    assert fresh.name(name) == "cakeshop"
    assert fresh.pseudonyms == {name: "cakeshop"}


@pytest.mark.parametrize("name", UNCHANGED + RENAMED)
def test_unchanged_names_are_the_full_matches_of_the_keep_patterns(fresh, name):
    dunder = name.startswith("__") and name.endswith("__")
    matches = dunder or any(re.fullmatch(p, name) for p in Sanitizer.keep_patterns)
    assert (fresh.name(name) == name) is bool(matches)


def test_pseudonyms_are_stable_and_allocated_in_order(fresh):
    assert [fresh.name(n) for n in ["shop", "cart", "shop", "user"]] == [
        "cakeshop", "cake", "cakeshop", "crepe"]
    assert len(fresh.pseudonyms) == 3


@pytest.mark.parametrize("taken, expected", [(19, "gin"), (20, "censoriously"), (2020, "cakeshop1"),
                                             (2021, "cake1"), (4040, "cakeshop2")])
def test_later_passes_over_the_vocabulary_append_the_pass_number(fresh, taken, expected):
    fresh.pseudonyms.update({f"name{i}": "x" for i in range(taken)})
    assert fresh.name("new") == expected


def test_an_empty_entry_is_allocated_again(fresh):
    fresh.pseudonyms["shop"] = ""
    assert fresh.name("shop") == "cake"


def test_clear_starts_again(fresh):
    fresh.name("a")
    fresh.name("b")
    fresh.clear()
    assert fresh.pseudonyms == {}
    assert fresh.name("b") == "cakeshop"


@pytest.mark.parametrize(
    "full_name, expected",
    [
        ("tamberlox.app.views", "tamberlox.cakeshop.cake"),
        ("app..views", "cakeshop.cake.crepe"),
        ("Shop.__init__", "cakeshop.__init__"),
        ("", "cakeshop"),
        ("app.<lambda>", "cakeshop.<lambda>"),
    ],
)
def test_full_name(fresh, full_name, expected):
    assert fresh.full_name(full_name) == expected


@pytest.mark.parametrize(
    "path, expected",
    [
        ("/r/s/t/u/main.py", "/cakeshop/cake/crepe/matcha/coffee.py"),
        (pathlib.PurePosixPath("/r/s/main.py"), "/cakeshop/cake/crepe.py"),
        ("src/app.py", "/cakeshop.py"),
        ("app.py", "/"),
        ("", "/"),
        ("/", "/"),
        ("/a/archive.tar.gz", "/cakeshop/cake.gz"),
        ("/a/.bashrc", "/cakeshop/cake"),
        ("/a/file.", "/cakeshop/cake"),
        ("/~/tamberlox/__init__.py", "/~/tamberlox/__init__.py"),
        ("/a//b/", "/cakeshop/cake"),
    ],
)
def test_path(fresh, path, expected):
    assert fresh.path(path) == expected


def test_path_pseudonyms_are_shared_with_names(fresh):
    fresh.name("views")
    assert fresh.path("/pkg/views.py") == "/cake/cakeshop.py"


@pytest.fixture
def directories(tmp_path, monkeypatch):
    home = tmp_path / "home"
    project = home / "project"
    project.mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(project)
    return types.SimpleNamespace(home=str(home), project=str(project),
                                 package=os.path.dirname(tamberlox.__file__))


def test_text_replaces_package_working_and_home_directories(fresh, directories):
    text = (f'File "{directories.project}/app.py", line 3\n'
            f'File "{directories.package}/keldro/x.py"\n'
            f'config at {directories.home}/.config')
    assert fresh.text(text) == ('File "<cwd>/app.py", line 3\n'
                                'File ".../tamberlox/keldro/x.py"\n'
                                'config at <home>/.config')
    assert fresh.pseudonyms == {}


def test_text_reads_the_directories_at_every_call(fresh, directories, tmp_path, monkeypatch):
    other = tmp_path / "other"
    other.mkdir()
    monkeypatch.chdir(other)
    assert fresh.text(f"{other}/a {directories.project}/b") == f"<cwd>/a <home>/project/b"


@pytest.mark.parametrize("home", ["", "/", "~relative"])
def test_text_keeps_a_home_that_names_no_directory(fresh, directories, monkeypatch, home):
    monkeypatch.setenv("HOME", home)
    assert fresh.text("a.b /usr/lib x") == "a.b /usr/lib x"


def test_text_keeps_a_vanished_working_directory(fresh, directories, tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    assert fresh.text(f"{directories.home}/x") == "<home>/x"


@pytest.mark.parametrize(
    "operation, argument, expected",
    [
        ("name", "secret_name", "secret_name"),
        ("full_name", "app.secret", "app.secret"),
        ("text", f"{os.getcwd()}/x", f"{os.getcwd()}/x"),
        ("path", pathlib.PurePosixPath("/a/b.py"), "/a/b.py"),
        ("path", "rel/b.py", "rel/b.py"),
        ("name", 3, 3),
    ],
)
def test_sanitising_switched_off(fresh, options, operation, argument, expected):
    options.sanitize = False
    assert getattr(fresh, operation)(argument) == expected
    assert fresh.pseudonyms == {}


@pytest.mark.parametrize(
    "operation, argument",
    [("name", "secret_name"), ("full_name", "app.secret"), ("path", "/a/secret/b.py")],
)
def test_options_changed_after_a_call_are_seen_by_the_next(fresh, monkeypatch, operation, argument):
    assert getattr(fresh, operation)(argument) != argument
    current = dev_options.get_dev_options()
    monkeypatch.setattr(dev_options, "get_dev_options", lambda: current)
    current.sanitize = False
    assert getattr(fresh, operation)(argument) == argument
    monkeypatch.undo()
    assert getattr(fresh, operation)(argument) != argument


def test_a_path_seen_before_is_parsed_by_a_replaced_path_class(fresh, monkeypatch):
    words = sanitizer_module.pseudonym_words
    assert fresh.path("/a/b/c.py") == f"/{words[0]}/{words[1]}/{words[2]}.py"
    monkeypatch.setattr(pathlib, "Path", lambda text: pathlib.PurePosixPath("/x/y.py"))
    assert fresh.path("/a/b/c.py") == f"/{words[3]}/{words[4]}.py"


@pytest.mark.parametrize("operation", ["name", "full_name", "path", "text"])
def test_failure_logs_and_returns_the_placeholder(fresh, warnings, operation):
    assert getattr(fresh, operation)(3) == FAIL
    ((logger, msg, exc_info, handled),) = warnings
    assert (logger, msg, exc_info) == ("tamberlox.keldro.telemetry.sanitizer",
                                       "Could not sanitize", True)
    assert isinstance(handled, TypeError)
    assert fresh.pseudonyms == {}


def test_failure_reaches_the_caller_in_self_tests(fresh, options, warnings):
    options.test_kind = "unit"
    with pytest.raises(TypeError):
        fresh.name(3)
    assert warnings == []


def test_failure_without_logging_still_gives_the_placeholder(fresh, monkeypatch):
    monkeypatch.delattr(logs, "log_manager")
    assert fresh.name(None) == FAIL


class Unequal:
    """A table key that collides with the text "views" and cannot be compared."""

    def __hash__(self):
        return hash("views")

    def __eq__(self, other):
        raise ValueError("cannot compare")


def test_guards_nest_so_only_the_failing_part_is_lost(fresh, warnings):
    fresh.pseudonyms[Unequal()] = "x"
    assert fresh.full_name("app.views.index") == f"cake.{FAIL}.crepe"
    assert fresh.path("/r/app/views.py") == f"/matcha/cake/{FAIL}.py"
    assert len(warnings) == 2


def test_a_failure_while_logging_a_failure_is_not_logged_again(fresh, monkeypatch):
    seen = []

    class Logger:
        def warning(self, msg, exc_info=False, **_):
            # The log manager sanitises the traceback of the record it makes.
            seen.append(fresh.text(None))

    monkeypatch.setattr(logs, "log_manager", types.SimpleNamespace(get_logger=lambda _: Logger()))
    assert fresh.name(3) == FAIL
    assert seen == [FAIL]


def test_guard_swallows_ordinary_errors_and_lets_interrupts_pass(fresh, warnings):
    with fresh.guard():
        raise ValueError("broken")
    assert [w[1] for w in warnings] == ["Could not sanitize"]
    assert isinstance(warnings[0][3], ValueError)
    with pytest.raises(KeyboardInterrupt):
        with fresh.guard():
            raise KeyboardInterrupt
    with fresh.guard():
        pass
    assert len(warnings) == 1


def test_guard_lets_errors_pass_in_self_tests(fresh, options, warnings):
    options.test_kind = "unit"
    with pytest.raises(ValueError):
        with fresh.guard():
            raise ValueError("broken")


class Described:
    def __init__(self, text=None):
        self.text = text
        self.calls = []

    def describe(self, sanitize=False):
        self.calls.append(sanitize)
        if self.text is None:
            raise RuntimeError("cannot describe")
        return self.text


def test_descriptions_are_asked_for_sanitised(fresh, warnings):
    first, second, broken = Described("Update a"), Described("Add b"), Described()
    assert fresh.describe_object(first) == "Update a"
    assert fresh.describe_action(second) == "Add b"
    assert fresh.describe_actions([first, broken, second]) == ["Update a", FAIL, "Add b"]
    assert first.calls == [True, True] and broken.calls == [True]
    assert len(warnings) == 1


def failing_midway(*actions):
    yield from actions
    raise RuntimeError("list changed while walked")


@pytest.mark.parametrize("actions, expected", [
    (None, [FAIL]),
    (42, [FAIL]),
    (failing_midway(Described("Update a"), Described("Add b")), ["Update a", "Add b", FAIL]),
])
def test_describing_a_list_gives_a_list_when_walking_it_fails(fresh, warnings, actions, expected):
    # Callers join the result into a log line and send it as a list of texts.
    assert fresh.describe_actions(actions) == expected
    assert [w[1] for w in warnings] == ["Could not sanitize"]


def test_describing_a_list_fails_loudly_in_self_tests(fresh, options, warnings):
    options.test_kind = "unit"
    with pytest.raises(TypeError):
        fresh.describe_actions(None)


def test_failure_with_the_real_log_manager_gives_the_placeholder(fresh):
    assert fresh.name(3) == FAIL
    assert fresh.full_name(["a"]) == FAIL
