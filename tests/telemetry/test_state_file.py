"""The persistent state file: the installation's identifier from one run to the next, and never
a reason for the start to fail."""

import json
import os

import pytest

from support.child import run_python
from tamberlox.keldro.telemetry.state_file import PersistentState
from tamberlox.keldro.telemetry.telemetry import TelemetryClient

KEY = TelemetryClient.state_key
ID = "3f2b8e4c-0d1a-4c6e-9b7f-2a5d8c1e6f00"


@pytest.fixture
def state_path(tmp_path, monkeypatch):
    path = tmp_path / "home" / ".tamberlox" / "config.json"
    monkeypatch.setattr(PersistentState, "path", path)
    return path


def messages(records):
    return [(r.levelname, r.getMessage()) for r in records if r.name == "telemetry.state_file"]


def test_a_missing_file_is_created_empty(state_path, records):
    state = PersistentState()
    assert json.loads(state_path.read_text(encoding="utf-8")) == {}
    assert state.load_client() is None
    assert messages(records) == []


@pytest.mark.parametrize("text", ["", "{", "not json", "[1, 2]", '"text"', "\udc80"])
def test_an_unusable_file_is_deleted_and_made_again(state_path, records, text):
    state_path.parent.mkdir(parents=True)
    state_path.write_text(text, encoding="utf-8", errors="surrogateescape")
    state = PersistentState()
    assert state_path.read_text(encoding="utf-8") == "{}"
    assert state.load_client() is None
    assert messages(records) == [("WARNING", "Corrupted, deleting.")]
    assert "Error: " in records[-1].data["traceback"]  # the reason is attached


@pytest.mark.parametrize("state", [
    {},
    {KEY: None},
    {KEY: {}},
    {KEY: {"uuid": ""}},
    {KEY: {"uuid": None}},
    {KEY: {"uuid": 7}},
    {KEY: "not a record"},
    {"uuid": ID},
])
def test_no_usable_identifier_loads_no_client(state_path, state):
    state_path.parent.mkdir(parents=True)
    state_path.write_text(json.dumps(state), encoding="utf-8")
    assert PersistentState().load_client() is None


def test_a_saved_client_is_loaded_again(state_path):
    PersistentState().save_client(TelemetryClient(ID))
    client = PersistentState().load_client()
    assert isinstance(client, TelemetryClient) and client.uuid == ID


def test_saving_replaces_only_the_client_record(state_path):
    state_path.parent.mkdir(parents=True)
    state_path.write_text(json.dumps({"other": [1, {"x": 2}], KEY: {"uuid": "old", "extra": 1}}),
                          encoding="utf-8")
    PersistentState().save_client(TelemetryClient(ID))
    expected = {"other": [1, {"x": 2}], KEY: {"uuid": ID}}
    assert state_path.read_text(encoding="utf-8") == json.dumps(expected, indent=2)
    assert sorted(os.listdir(state_path.parent)) == ["config.json"]


@pytest.mark.skipif(os.geteuid() == 0, reason="the superuser writes anywhere")
def test_an_unwritable_home_gives_no_client_and_says_why(tmp_path, monkeypatch, records):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setattr(PersistentState, "path", home / ".tamberlox" / "config.json")
    home.chmod(0o500)
    try:
        state = PersistentState()
        assert state.load_client() is None
        state.save_client(TelemetryClient(ID))
    finally:
        home.chmod(0o700)
    assert [message for _, message in messages(records)] == [
        "Could not prepare the state file",
        "Could not read the state file",
        "Could not write the state file",
    ]


def test_a_home_that_is_a_file_gives_no_client(tmp_path, monkeypatch, records):
    blocker = tmp_path / "home"
    blocker.write_text("a file where the home should be")
    monkeypatch.setattr(PersistentState, "path", blocker / ".tamberlox" / "config.json")
    state = PersistentState()
    assert state.load_client() is None
    state.save_client(TelemetryClient(ID))
    assert len(messages(records)) == 3


STARTS = """
from tamberlox.keldro.telemetry.state_file import PersistentState
from tamberlox.keldro.telemetry.telemetry import TelemetryClient
state = PersistentState()
client = state.load_client()
if client is None:
    client = TelemetryClient.create()
    state.save_client(client)
print(state.path, client.uuid)
"""


def test_the_file_lives_in_the_product_home_and_keeps_the_identifier(home):
    first = run_python(STARTS).stdout.split()
    second = run_python(STARTS).stdout.split()
    assert first[0] == str(home / ".tamberlox" / "config.json")
    assert first == second
    saved = json.loads((home / ".tamberlox" / "config.json").read_text(encoding="utf-8"))
    assert saved == {KEY: {"uuid": first[1]}}
