"""Test-wide set-up: an isolated product home and no crash reports.

The settings and the product home directory are read when the core is first imported, so the
environment is fixed here, before any test module imports it.
"""

import os
import sys
import tempfile
from pathlib import Path

_HOME = Path(tempfile.mkdtemp(prefix="tamberlox-test-home-"))
os.environ["HOME"] = str(_HOME)
os.environ["KV_SENTRY_ENABLED"] = "false"
os.environ.setdefault("PYTHONDONTWRITEBYTECODE", "1")

sys.path.insert(0, str(Path(__file__).parent))

import pytest  # noqa: E402


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A fresh HOME for code run in a child process; crash reporting stays off."""
    path = tmp_path / "home"
    path.mkdir()
    monkeypatch.setenv("HOME", str(path))
    monkeypatch.setenv("KV_SENTRY_ENABLED", "false")
    return path


@pytest.fixture(scope="session")
def session_home():
    """The HOME that the in-process core saw when it was imported."""
    return _HOME


@pytest.fixture
def records():
    """Records that reach the system's logger while the test runs."""
    from support.log_records import RecordList
    from tamberlox.keldro.foundation.logs import log_manager

    handler = RecordList()
    log_manager.logger.addHandler(handler)
    yield handler.records
    log_manager.logger.removeHandler(handler)


def pytest_addoption(parser):
    group = parser.getgroup("reload engine")
    group.addoption(
        "--engine-seeds",
        default="0-3",
        help="seeds of the randomized reload test: a list of numbers and ranges, e.g. 5,7-9",
    )
    group.addoption(
        "--engine-rounds",
        type=int,
        default=25,
        help="edits each seed of the randomized reload test makes",
    )
