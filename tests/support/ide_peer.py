"""A fake IDE plug-in on a real loopback socket, and the IDE client under test connected to it.

The peer listens on a free port of 127.0.0.1, accepts the client's one connection and exchanges
JSON lines with it. Every wait has a generous bound, so a broken client fails the test instead
of hanging it, and the fixtures always close the peer and wait for the client's thread (which is
no daemon) to end.
"""

import json
import queue
import socket
import threading

import pytest

from tamberlox.keldro.environ import env
from tamberlox.keldro.ide import ide_link

WAIT = 30.0
THREAD_NAME = "tamberlox-ide"


class IdePeer:
    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.conn = None
        self.pending = b""

    def accept(self):
        self.server.settimeout(WAIT)
        self.conn, _ = self.server.accept()
        self.conn.settimeout(WAIT)
        return self

    def has_pending_connection(self):
        """Whether a connection waits to be accepted, asked without waiting."""
        self.server.setblocking(False)
        try:
            conn, _ = self.server.accept()
        except BlockingIOError:
            return False
        finally:
            self.server.setblocking(True)
        conn.close()
        return True

    def read_line(self):
        """The next line the client wrote, with its newline byte."""
        while b"\n" not in self.pending:
            data = self.conn.recv(65536)
            if not data:
                raise EOFError(f"connection closed; partial line {self.pending!r}")
            self.pending += data
        line, _, self.pending = self.pending.partition(b"\n")
        return line + b"\n"

    def read_message(self):
        return json.loads(self.read_line())

    def read_until_closed(self):
        """Everything the client still writes until it closes its end."""
        data = self.pending
        while True:
            chunk = self.conn.recv(65536)
            if not chunk:
                return data
            data += chunk

    def send(self, data):
        self.conn.sendall(data)

    def send_message(self, message):
        self.send(json.dumps(message).encode() + b"\n")

    def close(self):
        if self.conn is not None:
            self.conn.close()
        self.server.close()


@pytest.fixture
def ide_settings(monkeypatch):
    """IDE settings of a plug-in recent enough to be connected."""
    monkeypatch.setattr(env.ide, "type", None)
    monkeypatch.setattr(env.ide, "plugin_version", "0.9.0")
    return env.ide


@pytest.fixture
def peer():
    made = IdePeer()
    yield made
    made.close()


@pytest.fixture
def start_client(peer, ide_settings):
    """Starts IDE clients (on the peer's port unless told otherwise); at the end the peer is
    closed and every client's thread has ended."""
    started = []

    def start(port=peer.port):
        client = ide_link.IdeClient(port)
        started.append(client)
        client.start()
        return client

    yield start
    peer.close()
    for client in started:
        client.join(WAIT)
        assert not client.is_alive(), "the IDE client's thread did not end"


@pytest.fixture
def connected(peer, start_client):
    """A client connected to the peer, its greeting read."""
    client = start_client()
    peer.accept()
    greeting = peer.read_message()
    assert greeting["ID"] == "Handshake"
    return client


@pytest.fixture
def executed(monkeypatch):
    """The frame commands the client carries out, in a queue, each with the thread it ran on."""
    done = queue.Queue()
    for name in ("RestartFrame", "RestartFunctionFrames", "DropFrame"):
        monkeypatch.setattr(
            getattr(ide_link, name),
            "execute",
            lambda self: done.put((self, threading.current_thread().name)),
        )
    return done


def messages_of(records, text):
    """The records whose message begins with `text`."""
    return [record for record in records if str(record.msg).startswith(text)]
