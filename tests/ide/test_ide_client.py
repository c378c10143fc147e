"""The IDE client against a fake plug-in on a real loopback socket: the greeting, commands
arriving and carried out, bad input, the plug-in closing, and events with no connection."""

import json
import logging
import queue
import socket
import threading
from types import SimpleNamespace

import pytest

from support.ide_peer import (  # noqa: F401
    THREAD_NAME,
    WAIT,
    connected,
    executed,
    ide_settings,
    messages_of,
    peer,
    start_client,
)
from tamberlox.keldro.ide import ide_link
from tamberlox.keldro.ide.ide_link import ClearErrors, Handshake, IdeClient, LineProfile
from tamberlox.keldro.selftest import test_harness
from tamberlox.keldro.utils import common as utils_common


def command(name, frame_id):
    return json.dumps({"ID": name, "VERSION": "0.1.0", "frame_id": frame_id}).encode() + b"\n"


@pytest.fixture
def printed(monkeypatch):
    """What the client prints in red for the developer."""
    lines = []
    monkeypatch.setattr(utils_common, "print_error", lines.append)
    return lines


@pytest.fixture
def recorded(monkeypatch):
    """The event maps handed to the self-test hooks."""
    maps = []
    monkeypatch.setattr(test_harness, "test_hooks", SimpleNamespace(record_ide_event=maps.append))
    return maps


def test_the_client_greets_the_ide_first_with_the_package_version(peer, start_client, records):
    client = start_client()
    peer.accept()
    assert peer.read_line() == b'{"ID": "Handshake", "VERSION": "0.1.0", "version": "0.9.1"}\n'
    assert client.is_connected
    assert client.name == THREAD_NAME
    connecting = messages_of(records, "Connecting to IDE")
    assert [(r.levelno, r.data) for r in connecting] == [
        (logging.INFO, {"host": "127.0.0.1", "port": peer.port})]


def test_every_command_arrives_and_runs_on_the_client_thread(connected, peer, executed):
    lines = [("RestartFrame", 11), ("RestartFunctionFrames", 22), ("DropFrame", 33),
             ("RestartFrame", 44)]
    peer.send(b"".join(command(name, frame_id) for name, frame_id in lines))
    ran = [executed.get(timeout=WAIT) for _ in lines]
    assert [(type(c).__name__, c.frame_id, thread) for c, thread in ran] == [
        (name, frame_id, THREAD_NAME) for name, frame_id in lines]


def test_a_command_split_across_writes_is_one_line(connected, peer, executed):
    line = command("DropFrame", 5)
    for byte in range(len(line)):
        peer.send(line[byte:byte + 1])
    assert executed.get(timeout=WAIT)[0] == ide_link.DropFrame(5)


# (bad line, the log line that tells of it): none ends the link.
BAD_LINES = [
    (b"not json", "Malformed cmd"),
    (b"", "Malformed cmd"),
    (b"\xff\xfe not utf-8", "Malformed cmd"),
    (b"[1, 2, 3]", "Malformed cmd"),
    (b'{"VERSION": "0.1.0", "frame_id": 1}', "Malformed cmd"),
    (b'{"ID": "RestartFrame", "VERSION": "0.1.0", "frame_id": "12"}', "Malformed cmd"),
    (b'{"ID": "RestartFrame", "VERSION": "0.1.0"}', "Malformed cmd"),
    (b'{"ID": "Reboot", "VERSION": "0.1.0"}', 'Unknown IDE command "Reboot"'),
    (b'{"ID": "DropFrame", "VERSION": "9", "frame_id": 1}', "Incompatible DropFrame"),
    (b'{"ID": "DropFrame", "VERSION": "0.1.0", "frame_id": 1, "pad": "'
     + b"x" * IdeClient.MAX_LINE_BYTES + b'"}', "Dropped an IDE line longer than the limit"),
]


@pytest.mark.parametrize("bad, logged", BAD_LINES, ids=[text for _, text in BAD_LINES])
def test_a_bad_line_is_logged_and_skipped(bad, logged, connected, peer, executed, records):
    peer.send(bad + b"\n" + command("RestartFrame", 7))
    assert executed.get(timeout=WAIT)[0] == ide_link.RestartFrame(7)
    assert len(messages_of(records, logged)) == 1
    assert executed.empty()
    assert connected.is_connected


def test_a_line_just_within_the_limit_is_read(connected, peer, executed):
    start = b'{"ID": "DropFrame", "VERSION": "0.1.0", "frame_id": 8'
    line = start + b" " * (IdeClient.MAX_LINE_BYTES - len(start) - 1) + b"}"
    assert len(line) == IdeClient.MAX_LINE_BYTES
    peer.send(line + b"\n")
    assert executed.get(timeout=WAIT)[0] == ide_link.DropFrame(8)


def test_the_plugin_closing_ends_the_client_and_later_events_are_dropped(
        connected, peer, executed, records):
    # A command left without its newline is never decoded.
    peer.send(command("RestartFrame", 1)[:-1])
    peer.conn.shutdown(socket.SHUT_WR)
    assert peer.read_until_closed() == b""
    connected.join(WAIT)
    assert not connected.is_alive()
    assert executed.empty()
    assert not connected.is_connected
    connected.send(ClearErrors("/work/a.py"))
    dropped = messages_of(records, "Ide not connected, dropping ")
    assert [(r.levelno, r.msg) for r in dropped] == [
        (logging.DEBUG, "Ide not connected, dropping ClearErrors")]
    assert not messages_of(records, "Sending event ClearErrors")


@pytest.mark.parametrize("name", ["RestartFrame", "RestartFunctionFrames", "DropFrame"])
def test_a_frame_command_this_build_cannot_carry_out_is_logged_and_reading_goes_on(
        name, connected, peer, records, printed, monkeypatch):
    sentinel = "DropFrame" if name != "DropFrame" else "RestartFrame"
    done = queue.Queue()
    monkeypatch.setattr(getattr(ide_link, sentinel), "execute", lambda self: done.put(self))
    peer.send(command(name, 1) + command(sentinel, 2))
    assert done.get(timeout=WAIT) == getattr(ide_link, sentinel)(2)
    [record] = messages_of(records, f"{name} is not supported by this build")
    assert record.levelno == logging.WARNING
    assert connected.is_connected
    assert printed == []


def test_a_failing_command_ends_the_reading(connected, peer, records, monkeypatch):
    def fail(self):
        raise RuntimeError("broken command")

    monkeypatch.setattr(ide_link.RestartFrame, "execute", fail)
    peer.send(command("RestartFrame", 1))
    assert peer.read_until_closed() == b""
    connected.join(WAIT)
    assert not connected.is_alive()
    assert not connected.is_connected


@pytest.mark.parametrize("port", [None, 0])
def test_without_a_port_nothing_connects_and_events_are_dropped(
        port, start_client, records, recorded):
    client = start_client(port)
    client.join(WAIT)
    assert not client.is_alive()
    assert not messages_of(records, "Connecting to IDE")
    event = ClearErrors("/work/a.py")
    client.send(event)
    assert recorded == [{"ID": "ClearErrors", "VERSION": "0.1.0", "path": "/work/a.py"}]
    assert [r.msg for r in messages_of(records, "Ide not connected")] == [
        "Ide not connected, dropping ClearErrors"]


def test_with_nothing_listening_the_client_gives_up_once(start_client, records):
    # Bound but not listening: a connection to it is refused.
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        client = start_client(closed.getsockname()[1])
        client.join(WAIT)
    assert not client.is_alive()
    failed = messages_of(records, "Could not connect to IDE")
    assert [r.levelno for r in failed] == [logging.ERROR]
    assert "ConnectionRefusedError" in failed[0].data["traceback"]
    assert not client.is_connected


# (IDE type, plug-in version, accepted)
VERSIONS = [
    (None, "0.8.2", False),
    ("", "0.8.2", False),
    (None, "0.8.3", True),
    (None, "0.9.0", True),
    ("PyCharm", "1.0.0", True),
    # A pre-release is lower than its release.
    (None, "0.8.3-beta", False),
    # Missing or not a version: as good as too old.
    (None, None, False),
    (None, "latest", False),
    (None, "0.8", False),
    # A type with no minimum takes any plug-in.
    ("VsCode", None, True),
]


@pytest.mark.parametrize("ide_type, version, accepted", VERSIONS)
def test_the_plugin_must_be_recent_enough(ide_type, version, accepted, ide_settings, printed,
                                          monkeypatch):
    monkeypatch.setattr(ide_settings, "type", ide_type)
    monkeypatch.setattr(ide_settings, "plugin_version", version)
    assert IdeClient(1).check_plugin_version() is accepted
    too_old = ("Your plugin version is too low. At least 0.8.3 version is needed.\n"
               "Some of the features might not work properly.")
    assert printed == ([] if accepted else [too_old])


@pytest.mark.parametrize("version", ["0.8.2", None, "latest"])
def test_a_plugin_too_old_is_never_contacted(version, peer, start_client, ide_settings, printed,
                                             monkeypatch, records):
    monkeypatch.setattr(ide_settings, "plugin_version", version)
    client = start_client()
    client.join(WAIT)
    assert not client.is_alive()
    assert not peer.has_pending_connection()
    assert not messages_of(records, "Connecting to IDE")
    # Told to the developer, not reported as a failure of the system.
    assert len(printed) == 1
    assert not [r for r in records if r.levelno >= logging.ERROR]


def test_a_write_to_a_broken_connection_is_lost_quietly(records):
    client = IdeClient(1)
    ours, theirs = socket.socketpair()
    theirs.close()
    client.sock = ours
    try:
        client.send(Handshake("0.9.1"))
        client.send(LineProfile("/work/a.py", {1: 2}, False, 1))
    finally:
        ours.close()
    assert [r.levelno for r in messages_of(records, "Sending event ")] == [
        logging.INFO, logging.DEBUG]


def test_clients_hash_alike_and_compare_by_identity(records):
    first, second = IdeClient(1), IdeClient(2)
    assert hash(first) == hash(second) == hash("IdeClient")
    assert first != second and first == first
    assert (first.port, first.sock, first.is_connected) == (1, None, False)
    assert isinstance(first, threading.Thread) and not first.is_alive()
    assert first.name == THREAD_NAME
    assert len(messages_of(records, "Creating Ide object")) == 2


# Lengths of a line just over the limit and beyond: each is dropped whole, and the line after
# it is read.
@pytest.mark.parametrize("length", [IdeClient.MAX_LINE_BYTES + 1, 2 * IdeClient.MAX_LINE_BYTES + 2,
                                    3 * IdeClient.MAX_LINE_BYTES])
def test_a_line_over_the_limit_is_dropped_whole(length, connected, peer, executed, records):
    start = b'{"ID": "DropFrame", "VERSION": "0.1.0", "frame_id": 9'
    line = start + b" " * (length - len(start) - 1) + b"}"
    assert len(line) == length
    peer.send(line + b"\n" + command("RestartFrame", 10))
    assert executed.get(timeout=WAIT)[0] == ide_link.RestartFrame(10)
    assert executed.empty()
    dropped = messages_of(records, "Dropped an IDE line longer than the limit")
    assert [r.data for r in dropped] == [{"limit": IdeClient.MAX_LINE_BYTES}]


def test_a_send_stuck_on_a_plugin_that_stopped_reading_does_not_keep_the_client_open(
        connected, peer, records, monkeypatch):
    def fail(self):
        raise RuntimeError("broken command")

    monkeypatch.setattr(ide_link.RestartFrame, "execute", fail)
    # The peer never reads and the connection's buffers are small: the sender's first write
    # cannot end and blocks, holding the client's lock, until the client, its reading ended by
    # a failing command, closes the connection.
    connected.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 32 * 1024)
    peer.conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
    big = ClearErrors("/" + "x" * (4 << 20))

    def keep_sending():
        while connected.is_alive():
            connected.send(big)

    sender = threading.Thread(target=keep_sending, daemon=True)
    sender.start()
    pause = threading.Event()
    while not messages_of(records, "Sending event ClearErrors"):
        pause.wait(0.01)
    peer.send(command("RestartFrame", 1))
    connected.join(WAIT)
    assert not connected.is_alive()
    sender.join(WAIT)
    assert not sender.is_alive()
    assert not connected.is_connected
