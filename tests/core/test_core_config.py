"""The developer's configuration, tamberlox_config.py of the working directory: loaded once when
the Core's module is imported, with the verbosity resolved from it and the settings. Each case
imports the module in a child process started in a directory of its own."""

import json
import textwrap

import pytest

from support.child import run_python
from tamberlox.keldro.config import BaseConfig
from tamberlox.keldro.core.core import UserConfigHolder
from tamberlox.keldro.foundation.constants import messages

REPORT = """
import json
from tamberlox.keldro.core.core import Core
config = Core.user_config
print("CONFIG" + json.dumps({
    "type": type(config).__name__,
    "module": type(config).__module__,
    "same": Core.config is config and Core.config_holder.config is config,
    "verbose": Core.config_holder.verbose,
    "hook": config.on_start(["app.py"]) if type(config).__name__ == "Config" else None,
}))
"""

CONFIG_FILE = """
from tamberlox.keldro.config import BaseConfig
print("made", flush=True)

class Config(BaseConfig):
    verbose = VERBOSE

    def on_start(self, argv):
        return "started " + " ".join(argv)
"""


def load(tmp_path, config_text=None, env=None, where="."):
    (tmp_path / where).mkdir(exist_ok=True)
    if config_text is not None:
        (tmp_path / where / "tamberlox_config.py").write_text(textwrap.dedent(config_text))
    return run_python(REPORT, cwd=str(tmp_path), env=env, check=False)


def config_of(result):
    assert result.returncode == 0, result.stdout + result.stderr
    line = next(line for line in result.stdout.splitlines() if line.startswith("CONFIG"))
    return json.loads(line[len("CONFIG"):])


@pytest.mark.parametrize("setting", [True, False])
def test_without_a_file_the_plain_configuration_and_the_setting_hold(home, tmp_path, setting):
    config = config_of(load(tmp_path, env={"KV_VERBOSE": str(setting).lower()}))
    assert config == {
        "type": "BaseConfig", "module": "tamberlox.keldro.config", "same": True,
        "verbose": setting, "hook": None,
    }


@pytest.mark.parametrize(
    "config_verbose, setting, resolved",
    [
        ("False", "true", False),  # the developer's false wins over the setting
        ("None", "true", True),  # unset: the setting decides
        ("None", "false", False),
        ("True", "false", True),
    ],
)
def test_the_developers_config_is_made_once_and_its_verbosity_wins(
    home, tmp_path, config_verbose, setting, resolved
):
    text = CONFIG_FILE.replace("VERBOSE", config_verbose)
    result = load(tmp_path, text, env={"KV_VERBOSE": setting})
    config = config_of(result)
    assert config["type"] == "Config"
    assert config["same"] is True
    assert config["verbose"] is resolved
    assert config["hook"] == "started app.py"
    # Named after its path below the working directory, and made once.
    assert config["module"] == "tamberlox_config"
    assert result.stdout.splitlines().count("made") == 1


def test_the_file_is_looked_up_in_the_working_directory_only(home, tmp_path):
    text = CONFIG_FILE.replace("VERBOSE", "False")
    config = config_of(load(tmp_path, text, env={"KV_VERBOSE": "true"}, where="app"))
    assert config["type"] == "BaseConfig" and config["verbose"] is True


@pytest.mark.parametrize(
    "text",
    [
        "raise ValueError('broken config')\n",
        "from tamberlox.keldro.config import BaseConfig\nclass Settings(BaseConfig):\n    pass\n",
        "class Config:\n    def __init__(self):\n        raise RuntimeError('no')\n",
        "def broken(:\n",
    ],
    ids=["raises at import", "no Config", "Config() raises", "syntax error"],
)
def test_a_failing_file_ends_the_import_with_exit_code_one(home, tmp_path, text):
    result = load(tmp_path, text)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "CONFIG" not in result.stdout
    assert messages.user_hook_failure in result.stdout + result.stderr


@pytest.mark.parametrize(
    "setting, config_verbose, resolved",
    [(True, None, True), (False, None, False), (True, False, False), (False, True, True)],
)
def test_the_holder_resolves_verbosity_when_made(monkeypatch, setting, config_verbose, resolved):
    from tamberlox.keldro.environ import env

    monkeypatch.setattr(env, "verbose", setting)
    config = BaseConfig()
    config.verbose = config_verbose
    holder = UserConfigHolder(config)
    assert holder.verbose is resolved
    # The setting is read when the holder is made, not later.
    monkeypatch.setattr(env, "verbose", not setting)
    assert holder.verbose is resolved
