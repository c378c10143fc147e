"""The usage service's request layer against a real HTTPS service on loopback: what goes over
the wire, what comes back, and what a failing service does to the caller (retries, the error it
raises, never a hang), down to a process that exits while a request is stuck."""

import datetime
import io
import json
import pathlib
import socket
import ssl
import urllib.error
import uuid

import pytest
import trustme

from support.child import run_python
from support.https_fake import Answer, HttpsFake
from tamberlox.keldro.telemetry.service_api import http

UTC = datetime.timezone.utc


@pytest.fixture
def fake():
    with HttpsFake() as service:
        yield service


def session_for(service, **fields):
    session = http.JsonHttpSession(**fields)
    session.tls_context = service.client_context()
    return session


def test_get_sends_null_with_the_json_content_type(fake):
    response = session_for(fake).get(fake.url("thing"))

    (received,) = fake.requests
    assert received.method == "GET"
    assert received.path == "/api/thing"
    assert received.body == b"null"
    assert received.headers["content-type"] == "application/json"
    assert received.headers["content-length"] == "4"
    assert "authorization" not in received.headers
    assert response.data == {}
    assert response.status_code == 200


RUN_ID = uuid.UUID("0f1e2d3c-4b5a-4697-8877-665544332211")

# Payload, the body the service must receive.
BODIES = [
    pytest.param({"b": 1, "a": [True, None], "c": {"z": 1.5, "y": "x"}},
                 b'{"b": 1, "a": [true, null], "c": {"z": 1.5, "y": "x"}}', id="key-order"),
    pytest.param([{"n": 1}, {"n": 2}], b'[{"n": 1}, {"n": 2}]', id="list-of-records"),
    pytest.param({"run": RUN_ID,
                  "at": datetime.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC),
                  "whole": datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=UTC)},
                 b'{"run": "0f1e2d3c-4b5a-4697-8877-665544332211", '
                 b'"at": "2024-05-06 07:08:09.123456+00:00", '
                 b'"whole": "2024-05-06 07:08:09+00:00"}', id="uuid-and-datetimes"),
    pytest.param({"msg": "caf\u00e9 \u2603 \U0001f600"},
                 b'{"msg": "caf\\u00e9 \\u2603 \\ud83d\\ude00"}', id="non-ascii"),
    pytest.param({"path": pathlib.PurePosixPath("/a/b.py"), "kind": object},
                 b'{"path": "/a/b.py", "kind": "<class \'object\'>"}', id="text-form"),
]


@pytest.mark.parametrize("method", ["POST", "PUT", "PATCH"])
@pytest.mark.parametrize("payload, body", BODIES)
def test_payloads_travel_as_exact_json(fake, method, payload, body):
    session = session_for(fake)
    getattr(session, method.lower())(fake.url("echo"), payload)

    (received,) = fake.requests
    assert (received.method, received.body) == (method, body)
    assert received.headers["content-type"] == "application/json"


@pytest.mark.parametrize("status", [200, 201, 202])
def test_a_success_answer_is_decoded_whatever_its_2xx_status(fake, status):
    fake.script("run", Answer(status, {"uuid": "abc", "nested": [1, {"x": None}]}))

    response = session_for(fake).post(fake.url("run"), {"user": "u"})

    assert isinstance(response, http.JsonResponse)
    assert response.status_code == status
    assert response.data == {"uuid": "abc", "nested": [1, {"x": None}]}
    assert response.raw.status == status


def test_an_error_status_is_tried_three_times_then_raised(fake):
    fake.script("log", Answer(500), Answer(404), Answer(503))

    with pytest.raises(urllib.error.HTTPError) as raised:
        session_for(fake).post(fake.url("log"), {"n": 1})

    assert raised.value.code == 503
    assert [r.json for r in fake.requests] == [{"n": 1}] * 3


def test_a_later_success_ends_the_retries(fake):
    fake.script("reload", Answer(502), Answer(201, {"ok": True}))

    response = session_for(fake).post(fake.url("reload"), {})

    assert (response.status_code, response.data) == (201, {"ok": True})
    assert len(fake.requests) == 2


@pytest.mark.parametrize("body", [b"", b"<html>busy</html>", b'{"cut": '])
def test_an_answer_that_is_not_json_raises_the_decoders_error(fake, body):
    fake.script("run", Answer(201, body, content_type="text/html"))

    with pytest.raises(ValueError):
        session_for(fake).post(fake.url("run"), {})

    assert len(fake.requests) == 1


def test_a_payload_that_contains_itself_is_refused_before_anything_is_sent(fake):
    payload = {"a": 1}
    payload["self"] = payload

    with pytest.raises(ValueError):
        session_for(fake).post(fake.url("log"), payload)

    assert fake.requests == []


def unknown_authority(service):
    context = ssl.create_default_context()
    trustme.CA().configure_trust(context)
    return context


def refused_url(service):
    # A port that was just free: nobody listens there.
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return f"https://127.0.0.1:{port}/api/run"


# How the service cannot be reached: certificate host, the context to trust, the URL to use.
UNREACHABLE = [
    pytest.param("other.invalid", HttpsFake.client_context, None, id="certificate-for-other-host"),
    pytest.param(None, unknown_authority, None, id="unknown-authority"),
    pytest.param(None, lambda service: None, None, id="default-context-does-not-trust-it"),
    pytest.param(None, HttpsFake.client_context, refused_url, id="connection-refused"),
]


@pytest.mark.parametrize("certificate_host, context, address", UNREACHABLE)
def test_an_unreachable_service_is_tried_three_times_then_raised(certificate_host, context,
                                                                 address):
    with HttpsFake(certificate_host=certificate_host) as service:
        session = http.JsonHttpSession()
        session.tls_context = context(service)
        url = address(service) if address else service.url("run")

        with pytest.raises(urllib.error.URLError) as raised:
            session.post(url, {"user": "u"})

        assert not isinstance(raised.value, urllib.error.HTTPError)
        assert service.requests == []
        if address is None:
            assert len(service.wait_for_handshake_failures(3)) == 3


def test_a_service_that_never_answers_fails_each_attempt_at_its_timeout(fake):
    fake.script("run", Answer(never=True))
    session = session_for(fake)
    # Long enough for a handshake on a busy machine: each attempt must reach the service.
    session.attempt_timeout = 2.0

    with pytest.raises(urllib.error.URLError) as raised:
        session.post(fake.url("run"), {"user": "u"})

    assert "timed out" in str(raised.value.reason)
    assert len(fake.wait_for_requests(3)) == 3


def test_a_slow_answer_within_the_timeout_is_taken(fake):
    fake.script("run", Answer(201, {"uuid": "late"}, delay=0.3))
    session = session_for(fake)

    assert session.post(fake.url("run"), {}).data == {"uuid": "late"}


def test_headers_are_a_new_mapping_on_each_read():
    session = http.JsonHttpSession()
    first = session.headers
    first["x"] = "y"

    assert session.headers == {"content-type": "application/json"}
    assert session.headers is not session.headers


class RawAnswer:
    def __init__(self, body, status):
        self.stream = io.BytesIO(body)
        self.status = status

    def read(self):
        return self.stream.read()


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16", "utf-32"])
def test_a_response_made_from_an_opened_answer_reads_and_decodes_it(encoding):
    raw = RawAnswer(json.dumps({"uuid": "\u00e9"}).encode(encoding), 201)

    response = http.JsonResponse(raw)

    assert (response.data, response.status_code, response.raw) == ({"uuid": "\u00e9"}, 201, raw)


def test_a_session_is_a_data_class_holding_only_its_context():
    context = ssl.create_default_context()

    assert http.JsonHttpSession(context) == http.JsonHttpSession(tls_context=context)
    assert http.JsonHttpSession().tls_context is None


EXIT_WHILE_SENDING = """
    import sys, threading
    from support.https_fake import Answer, HttpsFake
    from tamberlox.keldro.telemetry.service_api import http

    fake = HttpsFake().__enter__()
    fake.script("run", {answer})
    session = http.JsonHttpSession()
    session.tls_context = fake.client_context()

    def send():
        try:
            session.post(fake.url("run"), {{"user": "u"}})
        except http.SessionClosedError:
            print("closed", flush=True)

    threading.Thread(target=send, name="sender", daemon=True).start()
    fake.wait_for_requests({requests})
    print("exiting", flush=True)
    {ending}
"""

# The answer the sender is stuck on, the requests that show where it is, how the program ends.
EXITS = [
    pytest.param("Answer(never=True)", 1, "", id="never-answered"),
    pytest.param("Answer(500)", 1, "", id="between-attempts"),
    pytest.param("Answer(never=True)", 1, "sys.exit(0)", id="system-exit"),
]


@pytest.mark.parametrize("answer, requests, ending", EXITS)
def test_a_program_exits_at_once_while_a_daemon_thread_waits_for_the_service(
        home, answer, requests, ending):
    code = EXIT_WHILE_SENDING.format(answer=answer, requests=requests, ending=ending)

    result = run_python(code, cwd=str(home), timeout=60)

    assert result.stdout.splitlines() == ["exiting", "closed"]
    assert result.stderr == ""


def test_a_request_made_while_the_process_exits_is_given_up_at_once(home):
    result = run_python("""
        import threading
        from tamberlox.keldro.telemetry.service_api import http

        session = http.JsonHttpSession()

        def late():
            try:
                session.get("https://127.0.0.1:9/")
            except http.SessionClosedError:
                print("given up", flush=True)

        # threading runs its exit steps last registered first: this one after the session's.
        threading._register_atexit(late)
        try:
            session.get("https://127.0.0.1:9/")  # refused three times; registers the exit step
        except Exception:
            pass
    """, cwd=str(home), timeout=60)

    assert result.stdout.splitlines() == ["given up"]
    assert result.stderr == ""
