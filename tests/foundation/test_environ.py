"""Settings read from the environment: the declarations of `environ` and the env layer `ambiro`."""

import json
import operator
import os
import pathlib
from typing import Optional

import pytest

from support.child import run_python
from tamberlox.ambiro import EnvError, EnvGroup, Environ, env_var

DEFAULTS = {
    "events_grace_period": 0.7,
    "merge_events_period": 0.1,
    "page_reload_on_start": True,
    "debugger_speedups": False,
    "verbose": True,
    "tamberloxpath": "",
    "cache": True,
    "print_logo": True,
    "sentry_enabled": True,
    "watch_cwd": True,
    "user_id": None,
    "time_profile": True,
    "server_api_url": "https://usage.tamberlox.invalid/api/",
    "error_report_dsn": "",
}
IDE_SETTINGS = ["type", "name", "version", "plugin_version", "server_port"]

DUMP_ENV = """
import json
from tamberlox.keldro.environ import env
values = {name: getattr(env, name) for name in %r}
values["ide"] = {name: getattr(env.ide, name) for name in %r}
print(json.dumps(values))
""" % (list(DEFAULTS), IDE_SETTINGS)


@pytest.fixture
def clean_environ(monkeypatch):
    """No setting variable reaches the child, not even the suite's own KV_SENTRY_ENABLED."""
    for name in list(os.environ):
        if name.startswith("KV_") or name == "TAMBERLOXPATH":
            monkeypatch.delenv(name)


def load_in_child(variables=None):
    return json.loads(run_python(DUMP_ENV, env=variables).stdout)


def test_defaults_without_variables(clean_environ):
    values = load_in_child()
    assert values.pop("ide") == dict.fromkeys(IDE_SETTINGS)
    assert values == DEFAULTS


def test_declarations_in_order():
    from tamberlox.keldro import environ

    assert environ.__all__ == ["PubEnv", "env"]
    assert list(environ.PubEnv.__annotations__) == list(DEFAULTS)
    assert list(environ.Ide.__annotations__) == IDE_SETTINGS
    assert issubclass(environ.PubEnv, Environ) and issubclass(environ.Ide, EnvGroup)
    assert isinstance(environ.env, environ.PubEnv)
    assert isinstance(environ.env.ide, environ.Ide)


def test_suite_setting_reached_the_process():
    from tamberlox.keldro.environ import env

    assert env.sentry_enabled is False


def test_every_kind_of_setting_converts(clean_environ):
    paths = os.pathsep.join(["/src/one dir", "/src/two"])
    values = load_in_child(
        {
            "KV_MERGE_EVENTS_PERIOD": "0.25",
            "KV_VERBOSE": "No",
            "KV_DEBUGGER_SPEEDUPS": "YES",
            "KV_CACHE": "0",
            "KV_USER_ID": "user-7",
            "KV_SERVER_API_URL": "https://127.0.0.1:8443/api/",
            "TAMBERLOXPATH": paths,
            "KV_IDE_TYPE": "PyCharm",
            "KV_IDE_PLUGIN_VERSION": "1.2.3",
            "KV_IDE_SERVER_PORT": "50123",
        }
    )
    assert values["merge_events_period"] == 0.25
    assert values["verbose"] is False
    assert values["debugger_speedups"] is True
    assert values["cache"] is False
    assert values["user_id"] == "user-7"
    assert values["server_api_url"] == "https://127.0.0.1:8443/api/"
    assert values["tamberloxpath"] == paths
    assert values["ide"] == {
        "type": "PyCharm",
        "name": None,
        "version": None,
        "plugin_version": "1.2.3",
        "server_port": 50123,
    }


def test_prefixed_name_does_not_read_raw_setting(clean_environ):
    values = load_in_child({"KV_TAMBERLOXPATH": "/ignored", "IDE_SERVER_PORT": "1", "SERVER_PORT": "2"})
    assert values["tamberloxpath"] == ""
    assert values["ide"]["server_port"] is None


@pytest.mark.parametrize(
    "variable, value, type_name",
    [
        ("KV_MERGE_EVENTS_PERIOD", "abc", "float"),
        ("KV_IDE_SERVER_PORT", "port", "int"),
        ("KV_PRINT_LOGO", "maybe", "bool"),
    ],
)
def test_bad_value_stops_the_import(clean_environ, variable, value, type_name):
    result = run_python(
        "import tamberlox.keldro.environ", env={variable: value}, check=False
    )
    assert result.returncode != 0
    assert f'{variable}="{value}" is not a valid {type_name}' in result.stderr
    assert "EnvError" in result.stderr


def test_variables_changed_after_import_have_no_effect(clean_environ):
    code = """
    import os
    from tamberlox.keldro.environ import env
    os.environ["KV_VERBOSE"] = "false"
    os.environ["KV_IDE_SERVER_PORT"] = "9"
    import tamberlox.keldro.environ as again
    print(env.verbose, env.ide.server_port, again.env is env)
    """
    assert run_python(code).stdout.split() == ["True", "None", "True"]


# The layer itself, with declarations of its own.


class Group(EnvGroup):
    port: Optional[int] = env_var(default=None)


class Settings(Environ):
    flag: bool = env_var(default=False)
    ratio: float = env_var(default=1.5)
    count: int = env_var(3)
    label: Optional[str] = env_var()
    root: pathlib.Path = env_var(default=pathlib.Path("/default"))
    testpath: str = env_var(raw=True, default="")
    group = Group()


@pytest.fixture
def environ(monkeypatch):
    for name in list(os.environ):
        if name.startswith("T_") or name == "TESTPATH":
            monkeypatch.delenv(name)

    def load(**variables):
        for name, value in variables.items():
            monkeypatch.setenv(name, value)
        return Settings(name="t", load=True)

    return load


@pytest.mark.parametrize(
    "text, expected",
    [
        ("1", True), ("true", True), ("True", True), ("TRUE", True), ("yes", True), ("Yes", True),
        ("0", False), ("false", False), ("False", False), ("no", False), ("NO", False),
    ],
)
def test_bool_spellings(environ, text, expected):
    assert environ(T_FLAG=text).flag is expected


@pytest.mark.parametrize("text", ["", "2", "on", "off", "y", "truth"])
def test_bool_rejects_other_text(environ, text):
    with pytest.raises(EnvError) as caught:
        environ(T_FLAG=text)
    assert f'T_FLAG="{text}" is not a valid bool' in str(caught.value)
    assert (caught.value.variable, caught.value.value) == ("T_FLAG", text)


@pytest.mark.parametrize(
    "variables, attribute, expected",
    [
        ({"T_RATIO": "0.5"}, "ratio", 0.5),
        ({"T_RATIO": "2"}, "ratio", 2.0),
        ({"T_COUNT": "42"}, "count", 42),
        ({"T_COUNT": "-1"}, "count", -1),
        ({"T_LABEL": "some text"}, "label", "some text"),
        ({"T_LABEL": ""}, "label", None),
        ({"T_ROOT": "/srv/app"}, "root", pathlib.Path("/srv/app")),
        ({"TESTPATH": " a b "}, "testpath", " a b "),
        ({"T_GROUP_PORT": "8080"}, "group.port", 8080),
        ({"T_GROUP_PORT": ""}, "group.port", None),
    ],
)
def test_conversion(environ, variables, attribute, expected):
    value = operator.attrgetter(attribute)(environ(**variables))
    assert value == expected
    assert type(value) is type(expected)


@pytest.mark.parametrize(
    "variable, text, type_name",
    [("T_COUNT", "1.5", "int"), ("T_RATIO", "fast", "float"), ("T_GROUP_PORT", "x", "int")],
)
def test_value_that_does_not_convert(environ, variable, text, type_name):
    with pytest.raises(ValueError, match=f'^{variable}="{text}" is not a valid {type_name}$'):
        environ(**{variable: text})


def test_unset_variables_give_defaults(environ):
    settings = environ()
    assert (settings.flag, settings.ratio, settings.count, settings.label) == (False, 1.5, 3, None)
    assert settings.root == pathlib.Path("/default") and settings.testpath == ""
    assert settings.group.port is None


def test_loaded_group_is_not_the_declared_one(environ):
    settings = environ(T_GROUP_PORT="8080")
    assert settings.group.port == 8080
    assert Settings.group.port is None
    assert environ().group is not settings.group


def test_without_load_nothing_is_read(monkeypatch):
    monkeypatch.setenv("T_COUNT", "9")
    assert Settings(name="t").count == 3


@pytest.mark.parametrize(
    "declaration, default, raw",
    [(env_var(), None, False), (env_var(5), 5, False), (env_var(default="x"), "x", False),
     (env_var(raw=True, default=""), "", True)],
)
def test_env_var_call_forms(declaration, default, raw):
    assert (declaration.default, declaration.raw) == (default, raw)
