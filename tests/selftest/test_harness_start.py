"""The services that the harness's start brings up: the mock usage-service client, the
test-injection server and the debugger."""

import json
import socket
import sys
import types
import uuid

import pytest

from support.child import run_python
from support.selftest_run import options_env, self_test_code
from tamberlox.keldro import telemetry
from tamberlox.keldro.selftest import test_harness

Harness = test_harness.TestHarness
SCHEMA = "tamberlox.keldro.telemetry.service_api.schema"
WAIT = 30


@pytest.fixture
def schema(monkeypatch):
    """A schema module of its own for the test: the harness's replacement of the facade's
    constructor is never undone, so it must not reach the process's real facade."""
    package = types.ModuleType(SCHEMA.rsplit(".", 1)[0])
    module = types.ModuleType(SCHEMA)

    class ServerApi:
        def __init__(self, url, api_version):
            self.url, self.api_version = url, api_version

    class RunEndpoint:
        class Response(dict):
            pass

    module.ServerApi, module.RunEndpoint = ServerApi, RunEndpoint
    package.schema = module
    monkeypatch.setitem(sys.modules, package.__name__, package)
    monkeypatch.setitem(sys.modules, SCHEMA, module)
    monkeypatch.setattr(telemetry, "service_api", package, raising=False)
    return module


@pytest.mark.parametrize("kind", ["unit", "integr", "e2e"])
def test_local_test_kinds_replace_every_new_facade_with_one_mock(options, schema, kind):
    options.test_kind = kind
    before = schema.ServerApi("https://x/api/", "1.0")
    harness = Harness()
    harness.start()
    first = schema.ServerApi(url="https://x/api/", api_version="1.0")
    second = schema.ServerApi("https://y/api/", "2.0")
    assert first is second is harness.fake_server_api
    assert isinstance(before, schema.ServerApi) and not isinstance(first, schema.ServerApi)
    assert isinstance(harness.fake_run_uuid, uuid.UUID) and harness.fake_run_uuid.version == 4
    for request in ({"user": "u"}, None):
        answer = first.run_endpoint(request)
        assert answer.status_code == 201
        assert isinstance(answer.data, schema.RunEndpoint.Response)
        assert answer.data == {"uuid": str(harness.fake_run_uuid)}
    from unittest import mock

    other = first.reload_endpoint({"run": "r"})
    assert isinstance(other, mock.MagicMock) and other is not answer


def test_a_cluster_run_keeps_the_real_facade(options, schema):
    options.test_kind = "cluster"
    harness = Harness()
    harness.start()
    assert isinstance(schema.ServerApi("https://x/api/", "1.0"), schema.ServerApi)
    assert harness.fake_server_api is None and harness.fake_run_uuid is None


def test_each_harness_start_gives_a_fresh_run_identifier(options, schema):
    one, two = Harness(), Harness()
    one.start()
    two.start()
    assert one.fake_run_uuid != two.fake_run_uuid


def exchange(port, *lines):
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as peer:
        reader = peer.makefile("rb")
        answers = []
        for line in lines:
            peer.sendall(line + b"\n")
            answers.append(json.loads(reader.readline()))
        return answers


@pytest.fixture
def started_server(options, monkeypatch):
    """A harness started with the injection server on a free port; the server is closed after."""
    options.test_kind = "cluster"  # no facade to replace
    options.test_switches.start_injection_server = True
    options.test_switches.injection_timeout = 20
    monkeypatch.setattr(test_harness, "injection_server", None)
    harness = Harness()
    monkeypatch.setattr(test_harness, "test_hooks", harness)
    harness.start()
    server = test_harness.injection_server
    yield harness, server
    server.close()


def test_start_creates_and_starts_the_injection_server_with_the_switches(started_server):
    harness, server = started_server
    assert server.project_root is None and server.timeout == 20
    assert server.daemon and server.is_alive()
    assert exchange(server.port, b'{"command": "ping"}') == [{"ok": True}]


def test_the_injection_server_answers_what_the_harness_recorded(started_server):
    harness, server = started_server
    harness.on_reload(["a", "b"])
    harness.on_page_reload()
    harness.record_cache_hit("models", "/p/a.py")
    harness.record_ide_event({"ID": "FrameError", "VERSION": "1", "frame_id": 4242})
    [answer] = exchange(server.port, b'{"command": "records"}')
    assert answer == {"ok": True, "records": {
        "reload_count": 1, "page_reload_count": 1, "cache_hits": {"models": ["/p/a.py"]},
        "ide_events": [{"ID": "FrameError", "frame_id": 0}], "last_reload_action_count": 2,
        "fake_run_uuid": None,
    }}


@pytest.mark.parametrize(
    "line, error",
    [(b"not json", "not JSON"), (b"[1, 2]", "not a JSON object"),
     (b'{"command": "explode"}', "unknown command 'explode'"), (b"\xff\xfe", "not JSON")],
)
def test_the_injection_server_answers_a_bad_request_and_keeps_the_connection(
    started_server, line, error
):
    _, server = started_server
    answers = exchange(server.port, line, b'{"command": "ping"}')
    assert answers == [{"ok": False, "error": error}, {"ok": True}]


def test_a_too_long_line_ends_only_that_connection(started_server):
    from tamberlox import injection_server

    _, server = started_server
    with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as peer:
        peer.sendall(b"x" * (injection_server.MAX_LINE_BYTES + 10) + b"\n")
        reader = peer.makefile("rb")
        assert json.loads(reader.readline()) == {"ok": False, "error": "line too long"}
        assert reader.readline() == b""
    assert exchange(server.port, b'{"command": "ping"}') == [{"ok": True}]


def test_a_silent_peer_is_dropped_after_the_timeout_while_others_are_served(options, monkeypatch):
    from tamberlox.injection_server import InjectionServer

    server = InjectionServer(project_root=None, port=None, timeout=1)
    server.start()
    try:
        with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as silent:
            assert exchange(server.port, b'{"command": "ping"}') == [{"ok": True}]
            assert silent.recv(1) == b""  # closed by the server, not by our own time-out
    finally:
        server.close()


def test_the_injection_server_takes_the_port_it_is_given():
    from tamberlox.injection_server import InjectionServer

    probe = InjectionServer()
    probe.start()
    port = probe.port
    probe.close()
    server = InjectionServer(port=port)
    try:
        server.start()
    except OSError:
        pytest.skip("the free port was taken by another process meanwhile")
    try:
        assert server.port == port
        assert exchange(port, b'{"command": "ping"}') == [{"ok": True}]
    finally:
        server.close()


DEBUGGER_CHILD = """
from tamberlox.keldro.selftest import test_harness
harness = test_harness.test_hooks
harness.start()
import pydevd
debugger = pydevd.get_global_debugger()
print("attached", type(harness).__name__, debugger._set_breakpoints_with_id, flush=True)
"""


def test_attach_debugger_connects_to_the_debugger_port_and_runs_on(home):
    """A debugging server stand-in on a local socket: it takes the connection and tells the
    debugger to run, as an IDE does; the child goes on past its start."""
    import threading

    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    peers = []

    def ide():
        peer, _ = listener.accept()
        peers.append(peer.getpeername())
        with peer:
            peer.sendall(b"101\t1\t\n")  # the debugger protocol's "run"
            peer.settimeout(WAIT)
            try:
                while peer.recv(65536):
                    pass
            except OSError:
                pass

    thread = threading.Thread(target=ide, daemon=True)
    thread.start()
    try:
        env = options_env("cluster", attach_debugger=True, debugger_port=port)
        result = run_python(self_test_code(DEBUGGER_CHILD), env=env)
    finally:
        listener.close()
    assert "attached TestHarness False" in result.stdout
    thread.join(WAIT)
    assert [host for host, _ in peers] == ["127.0.0.1"]


@pytest.mark.parametrize("kind", ["unit", "cluster"])
def test_attach_debugger_without_a_port_fails_before_connecting(home, kind):
    env = options_env(kind, attach_debugger=True)
    code = """
    import sys
    from tamberlox.keldro.selftest import test_harness
    try:
        test_harness.test_hooks.start()
    except AssertionError as error:
        import pydevd
        print("refused", pydevd.get_global_debugger() is None, flush=True)
    """
    assert run_python(self_test_code(code), env=env).stdout.strip() == "refused True"
