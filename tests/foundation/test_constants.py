"""The fixed values of the system: names, order, banner, paths and the small enums."""

import enum
import json
import os
from pathlib import Path

import pytest

from support.child import run_python
from tamberlox.keldro.__version__ import version
from tamberlox.keldro.foundation import constants
from tamberlox.keldro.utils.ansi_color import colour_text

STAR_NAMES = [
    "SUPPORTED_PYTHON_VERSIONS",
    "ERROR_REPORT_DSN",
    "SERVER_API_URL",
    "messages",
    "USER_CONFIG_PATH",
    "HOME_DIR_NAME",
    "STATE_FILE_PATH",
    "RunMode",
    "make_banner",
    "IdeType",
]

DEFINITION_ORDER = [
    "__all__", "Stage", "SUPPORTED_PYTHON_VERSIONS", "ERROR_REPORT_DSN", "SERVER_API_URL",
    "PRODUCT_NAME", "STAGE", "Messages", "messages", "RUN_ENV_VAR", "HOME_DIR", "HOME_DIR_NAME",
    "STATE_FILE_PATH", "USER_CONFIG_PATH", "BRAND_COLOUR", "BANNER_MARGIN", "make_banner",
    "BANNER", "BANNER_WIDE", "MANY_FILES_THRESHOLD", "SyncIssue", "LATIN1", "RunMode", "IdeType",
]


def test_star_import_brings_exactly_the_exported_names():
    assert constants.__all__ == STAR_NAMES
    namespace = {}
    exec("from tamberlox.keldro.foundation.constants import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == sorted(STAR_NAMES)


def test_values_are_defined_in_import_order():
    defined = [name for name in vars(constants) if name in DEFINITION_ORDER]
    assert defined == DEFINITION_ORDER


@pytest.mark.parametrize(
    "name, value",
    [
        ("SUPPORTED_PYTHON_VERSIONS", ["3.7", "3.8", "3.9", "3.10"]),
        ("PRODUCT_NAME", "tamberlox"),
        ("RUN_ENV_VAR", "KV_RUN"),
        ("HOME_DIR_NAME", ".tamberlox"),
        ("BRAND_COLOUR", (255, 114, 0)),
        ("BANNER_MARGIN", 0),
        ("MANY_FILES_THRESHOLD", 300),
        ("LATIN1", "iso-8859-1"),
    ],
)
def test_plain_values(name, value):
    assert getattr(constants, name) == value
    assert type(getattr(constants, name)) is type(value)


def test_banner_borders_match_the_title():
    title = f"Tamberlox {version}"
    assert constants.make_banner() == "\n".join(["■" * len(title), title, "■" * len(title)])
    assert constants.make_banner(wide=True) == "\n".join(["=" * len(title), title, "=" * len(title)])


def test_banner_of_the_current_version():
    assert version == "0.9.1"
    assert constants.make_banner() == "■" * 15 + "\nTamberlox 0.9.1\n" + "■" * 15


@pytest.mark.parametrize("name, wide", [("BANNER", False), ("BANNER_WIDE", True)])
def test_banners_in_brand_colour(name, wide):
    banner = getattr(constants, name)
    assert banner == colour_text(constants.make_banner(wide=wide), (255, 114, 0))
    assert banner.startswith("\x1b[38;2;255;114;0m" + constants.make_banner(wide=wide))


def test_paths(session_home):
    assert constants.HOME_DIR == session_home / ".tamberlox"
    assert constants.STATE_FILE_PATH == constants.HOME_DIR / "config.json"
    assert constants.USER_CONFIG_PATH.is_absolute()
    assert constants.USER_CONFIG_PATH.name == "tamberlox_config.py"
    assert isinstance(constants.HOME_DIR, Path)


def test_paths_are_fixed_at_import_and_create_nothing(tmp_path, home):
    start = tmp_path / "start"
    later = tmp_path / "later"
    start.mkdir()
    later.mkdir()
    code = f"""
    import json, os
    from tamberlox.keldro.foundation import constants
    os.chdir({str(later)!r})
    os.environ["HOME"] = {str(later)!r}
    print(json.dumps([str(constants.USER_CONFIG_PATH), str(constants.HOME_DIR),
                      os.path.exists(constants.HOME_DIR)]))
    """
    config_path, home_dir, created = json.loads(run_python(code, cwd=start).stdout)
    assert Path(config_path) == start.resolve() / "tamberlox_config.py"
    assert home_dir == str(home / ".tamberlox")
    assert created is False


def test_service_addresses_are_settings(home):
    code = """
    from tamberlox.keldro.foundation import constants
    print(constants.SERVER_API_URL)
    print(repr(constants.ERROR_REPORT_DSN))
    """
    env = {"KV_SERVER_API_URL": "https://127.0.0.1:9443/api/", "KV_ERROR_REPORT_DSN": ""}
    assert run_python(code, env=env).stdout.splitlines() == ["https://127.0.0.1:9443/api/", "''"]


def test_no_access_key_is_built_in():
    from tamberlox.keldro.environ import env

    assert constants.ERROR_REPORT_DSN == env.error_report_dsn
    assert constants.SERVER_API_URL == env.server_api_url
    if "KV_ERROR_REPORT_DSN" not in os.environ:
        assert constants.ERROR_REPORT_DSN == ""
    assert constants.SERVER_API_URL.startswith("https://")
    assert constants.SERVER_API_URL.endswith("/api/")


def test_stage():
    Stage = constants.Stage
    assert issubclass(Stage, enum.Enum) and not issubclass(Stage, str)
    assert [(member.name, member.value) for member in Stage] == [
        ("local", "local"), ("ci", "ci"), ("stage", "stage"), ("prod", "prod")
    ]
    assert constants.STAGE is Stage.prod
    assert Stage("prod") is Stage.prod


def test_sync_issue_is_a_text():
    assert list(constants.SyncIssue) == [constants.SyncIssue.Desync]
    assert constants.SyncIssue.Desync == "Desync"
    assert isinstance(constants.SyncIssue.Desync, str)


@pytest.mark.parametrize(
    "cls, attributes",
    [
        ("RunMode", ["sources", "debug", "run"]),
        ("IdeType", ["PyCharm", "VsCode"]),
    ],
)
def test_plain_text_classes(cls, attributes):
    holder = getattr(constants, cls)
    assert not issubclass(holder, enum.Enum)
    for name in attributes:
        assert type(getattr(holder, name)) is str
        assert getattr(holder, name) == name
    assert holder.__module__ == "tamberlox.keldro.foundation.constants"
