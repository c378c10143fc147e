"""Commands decoded from received lines, the command table, and the bases of the events."""

import json
import logging
from pathlib import PurePosixPath

import pytest

from support.ide_peer import messages_of
from tamberlox.keldro.ide import ide_link
from tamberlox.keldro.ide.ide_link import (
    ClearErrors,
    DropFrame,
    FrameCommand,
    IdeClient,
    IdeCommand,
    IdeEvent,
    PathEvent,
    RestartFrame,
    RestartFunctionFrames,
    parse_command,
)
from tamberlox.keldro.telemetry.sanitizer import sanitizer


def line(**entries):
    return json.dumps(entries)


@pytest.mark.parametrize(
    "text, command",
    [
        (line(ID="RestartFrame", VERSION="0.1.0", frame_id=123), RestartFrame(123)),
        (line(ID="RestartFunctionFrames", VERSION="0.1.0", frame_id=7), RestartFunctionFrames(7)),
        (line(ID="DropFrame", VERSION="0.1.0", frame_id=2**70), DropFrame(2**70)),
        # The carriage return of a CRLF line is whitespace to the parser.
        (line(ID="DropFrame", VERSION="0.1.0", frame_id=5) + "\r", DropFrame(5)),
        # Key order does not matter.
        ('{"frame_id": 9, "VERSION": "0.1.0", "ID": "RestartFrame"}', RestartFrame(9)),
    ],
)
def test_a_command_line_decodes_to_its_command(text, command, records):
    decoded = parse_command(text)
    assert type(decoded) is type(command)
    assert decoded == command
    assert not [r for r in records if r.levelno >= logging.WARNING]


# (line, level, message, data) of each rejected line: none ends in an exception.
REJECTED = [
    ("not json", logging.ERROR, "Malformed cmd", {"payload": "not json"}),
    ("", logging.ERROR, "Malformed cmd", {"payload": ""}),
    ("[1, 2]", logging.ERROR, "Malformed cmd", {"payload": "[1, 2]"}),
    ('"RestartFrame"', logging.ERROR, "Malformed cmd", {"payload": '"RestartFrame"'}),
    (line(VERSION="0.1.0", frame_id=1), logging.ERROR, "Malformed cmd", None),
    (line(ID="RestartFrame", frame_id=1), logging.ERROR, "Malformed cmd", None),
    (line(ID=["RestartFrame"], VERSION="0.1.0", frame_id=1), logging.ERROR, "Malformed cmd", None),
    (line(ID="RestartFrame", VERSION="0.1.0"), logging.ERROR, "Malformed cmd", None),
    (line(ID="RestartFrame", VERSION="0.1.0", frame_id=1, depth=2), logging.ERROR,
     "Malformed cmd", None),
    (line(ID="RestartFrame", VERSION="0.1.0", frame_id="12"), logging.ERROR, "Malformed cmd",
     None),
    (line(ID="DropFrame", VERSION="0.1.0", frame_id=1.5), logging.ERROR, "Malformed cmd", None),
    (line(ID="DropFrame", VERSION="0.1.0", frame_id=True), logging.ERROR, "Malformed cmd", None),
    (line(ID="DropFrame", VERSION="0.1.0", frame_id=None), logging.ERROR, "Malformed cmd", None),
    (line(ID="Reboot", VERSION="2.0", frame_id=1), logging.ERROR, 'Unknown IDE command "Reboot"',
     {"version": "2.0"}),
    # Events are no commands.
    (line(ID="ClearErrors", VERSION="0.1.0", path="/a.py"), logging.ERROR,
     'Unknown IDE command "ClearErrors"', {"version": "0.1.0"}),
    (line(ID="IdeCommand", VERSION="0.1.0"), logging.ERROR, 'Unknown IDE command "IdeCommand"',
     {"version": "0.1.0"}),
    (line(ID="RestartFrame", VERSION="0.1", frame_id=1), logging.WARNING,
     'Incompatible RestartFrame command version. Expecting "0.1.0" got "0.1".', None),
    (line(ID="RestartFrame", VERSION=0.1, frame_id=1), logging.WARNING,
     'Incompatible RestartFrame command version. Expecting "0.1.0" got "0.1".', None),
]


@pytest.mark.parametrize("text, level, message, data", REJECTED)
def test_a_rejected_line_is_logged_and_gives_no_command(text, level, message, data, records):
    assert parse_command(text) is None
    logged = messages_of(records, message)
    assert [(r.levelno, r.msg) for r in logged] == [(level, message)]
    if message == "Malformed cmd":
        data = {"payload": text}
    if data is not None:
        assert {key: logged[0].data[key] for key in data} == data


def test_a_malformed_line_is_logged_with_what_failed(records):
    parse_command(line(ID="RestartFrame", VERSION="0.1.0", frame_id="12"))
    parse_command("{nope")
    tracebacks = [r.data.get("traceback", "") for r in messages_of(records, "Malformed cmd")]
    assert "frame_id must be an integer, not str" in tracebacks[0]
    assert "JSONDecodeError" in tracebacks[1]


def test_the_command_table_holds_exactly_the_three_frame_commands():
    assert IdeClient.COMMANDS == {
        "RestartFrame": RestartFrame,
        "RestartFunctionFrames": RestartFunctionFrames,
        "DropFrame": DropFrame,
    }


def test_the_command_table_is_read_when_a_line_is_decoded(monkeypatch):
    class Ping(FrameCommand):
        ID = "Ping"
        VERSION = "1"

        def execute(self):
            pass

    monkeypatch.setitem(IdeClient.COMMANDS, "Ping", Ping)
    assert parse_command(line(ID="Ping", VERSION="1", frame_id=3)) == Ping(3)


@pytest.mark.parametrize("base", [IdeCommand, FrameCommand])
def test_the_command_bases_are_abstract(base):
    with pytest.raises(TypeError):
        base() if base is IdeCommand else base(1)


@pytest.mark.parametrize("command", [RestartFrame, RestartFunctionFrames, DropFrame])
def test_a_frame_command_is_a_record_that_does_not_run_yet(command):
    assert issubclass(command, FrameCommand)
    assert (command.ID, command.VERSION) == (command.__name__, "0.1.0")
    assert command(4) == command(frame_id=4) != command(5)
    with pytest.raises(NotImplementedError):
        command(4).execute()


def test_an_event_without_a_payload_of_its_own_fails_to_encode():
    class Bare(IdeEvent):
        ID = "Bare"
        VERSION = "1"

    with pytest.raises(NotImplementedError):
        Bare().to_dict()
    assert Bare().describe() == {}
    assert Bare.logged is True


def test_a_path_event_logs_the_anonymised_path_of_its_own_payload():
    class Located(PathEvent):
        ID = "Located"
        VERSION = "1"

        def payload(self):
            return {"size": 3, **PathEvent.payload(self)}

    path = PurePosixPath("/home/someone/project/secret_name.py")
    event = Located(path)
    assert event.to_dict() == {"ID": "Located", "VERSION": "1", "size": 3, "path": path}
    assert event.describe() == {"size": 3, "path": sanitizer.path(path)}
    assert event.path is path


def test_events_hold_what_they_are_given_and_compare_by_fields():
    ranges = [(1, 2)]
    event = ide_link.LineProfileClear("/a.py", ranges)
    ranges.append((5, 6))
    assert event.to_dict()["ranges"] == [(1, 2), (5, 6)]
    assert ClearErrors("/a.py") == ClearErrors(path="/a.py") != ClearErrors("/b.py")
