"""A fake HTTPS service on loopback, with a certificate authority of its own (trustme), for the
tests of everything that talks to a remote service over HTTPS.

    with HttpsFake() as fake:
        fake.script("run", Answer(201, {"uuid": "..."}))
        session.tls_context = fake.client_context()
        session.post(fake.url("run"), payload)
        fake.requests[0].json            # what the service received

Each request is recorded (method, path, headers, body) before it is answered. Answers are
scripted per path under the base address: each `script` call gives a list of answers used in
turn, the last one for every later request; a path without a script gets 200 and `{}`. An
answer may wait before it is sent (`delay`) or never come (`never`): the connection is then held
open until the fake stops. The server's certificate is issued for 127.0.0.1 by the fake's own
authority, or for another host when `certificate_host` says so; `client_context()` trusts that
authority and keeps verification and host-name checks on. A child process can trust it through
`ca_file`.
"""

import gzip
import http.server
import json
import os
import socketserver
import ssl
import tempfile
import threading
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

import trustme

HOST = "127.0.0.1"


@dataclass
class Answer:
    """One scripted answer: `body` is sent as is when it is bytes or text, else as JSON."""

    status: int = 200
    body: Any = field(default_factory=dict)
    delay: float = 0.0
    never: bool = False
    content_type: str = "application/json"

    def encoded_body(self) -> bytes:
        if isinstance(self.body, bytes):
            return self.body
        if isinstance(self.body, str):
            return self.body.encode("utf-8")
        return json.dumps(self.body).encode("utf-8")


@dataclass
class ReceivedRequest:
    """A request as the fake received it. `headers` has lower-case names; `json` is the parsed
    body (after gzip, when the request says so), None when the body is not JSON."""

    method: str
    path: str
    headers: Dict[str, str]
    body: bytes
    json: Any = None

    @property
    def content(self) -> bytes:
        """The body as sent before its content encoding (gzip) was applied."""
        if self.headers.get("content-encoding") == "gzip":
            return gzip.decompress(self.body)
        return self.body

    @property
    def endpoint(self) -> str:
        """The path below the base address ("run" for "/api/run")."""
        return self.path[len(HttpsFake.BASE_PATH):] if self.path.startswith(
            HttpsFake.BASE_PATH) else self.path


_NOT_JSON = object()


def _parse_json(received: "ReceivedRequest"):
    try:
        return json.loads(received.content)
    except (ValueError, OSError, EOFError):
        return _NOT_JSON


class _Handler(http.server.BaseHTTPRequestHandler):
    server_version = "HttpsFake/1.0"

    def log_message(self, format, *args):  # noqa: A002 - the library's own signature
        pass

    def _serve(self):
        fake: "HttpsFake" = self.server.fake
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = {name.lower(): value for name, value in self.headers.items()}
        received = ReceivedRequest(method=self.command, path=self.path, headers=headers,
                                   body=body)
        parsed = _parse_json(received)
        received.json = None if parsed is _NOT_JSON else parsed
        answer = fake._record(received)
        if answer.never:
            fake._stopping.wait()
            return
        if answer.delay and fake._stopping.wait(answer.delay):
            return
        data = answer.encoded_body()
        self.send_response(answer.status)
        self.send_header("Content-Type", answer.content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _serve


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    block_on_close = True

    def __init__(self, fake, context):
        self.fake = fake
        self.tls = context
        super().__init__((HOST, 0), _Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that stalls or
        # refuses the certificate holds up no other connection.
        request.settimeout(30)
        try:
            tls = self.tls.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError) as error:
            self.fake._handshake_failed(error)
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        # A client that goes away mid-answer (a timed-out attempt) is not the test's failure.
        pass


class HttpsFake:
    """The fake service; a context manager that starts it and stops it."""

    BASE_PATH = "/api/"

    def __init__(self, certificate_host: Optional[str] = None):
        self.ca = trustme.CA()
        host = certificate_host or HOST
        self._certificate = self.ca.issue_cert(host)
        self.requests: List[ReceivedRequest] = []
        self.handshake_failures: List[BaseException] = []
        self._scripts: Dict[str, List[Answer]] = {}
        self._lock = threading.Condition()
        self._stopping = threading.Event()
        self._server: Optional[_Server] = None
        self._thread: Optional[threading.Thread] = None
        self._directory: Optional[tempfile.TemporaryDirectory] = None

    # ---- set-up ----

    def __enter__(self) -> "HttpsFake":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._certificate.configure_cert(context)
        self._server = _Server(self, context)
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
            name="https-fake", daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc_info):
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
        if self._directory is not None:
            self._directory.cleanup()

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def base_url(self) -> str:
        """The service base address, "https://127.0.0.1:<port>/api/"."""
        return f"https://{HOST}:{self.port}{self.BASE_PATH}"

    def url(self, path: str) -> str:
        return self.base_url + path

    def client_context(self) -> ssl.SSLContext:
        """A default client context (verification and host-name checks on) that also trusts the
        fake's authority."""
        context = ssl.create_default_context()
        self.ca.configure_trust(context)
        return context

    @property
    def ca_file(self) -> str:
        """The authority's certificate as a PEM file, for `ssl.create_default_context(cafile=)`
        in a child process; removed when the fake stops."""
        if self._directory is None:
            self._directory = tempfile.TemporaryDirectory(prefix="https-fake-")
            path = os.path.join(self._directory.name, "ca.pem")
            self.ca.cert_pem.write_to_path(path)
        return os.path.join(self._directory.name, "ca.pem")

    def script(self, path: str, *answers: Answer) -> None:
        """The answers to the requests for `path` (below the base address), in turn; the last
        one answers every later request."""
        if not answers:
            raise ValueError("a script needs at least one answer")
        with self._lock:
            self._scripts[path] = list(answers)

    # ---- what was received ----

    def requests_for(self, path: str) -> List[ReceivedRequest]:
        with self._lock:
            return [request for request in self.requests if request.endpoint == path]

    def wait_for_requests(self, count: int, timeout: float = 30.0) -> List[ReceivedRequest]:
        """Waits until at least `count` requests arrived and returns them all; raises
        AssertionError when they did not arrive in time."""
        with self._lock:
            if not self._lock.wait_for(lambda: len(self.requests) >= count, timeout):
                raise AssertionError(
                    f"expected {count} requests, received {len(self.requests)}")
            return list(self.requests)

    def wait_for_endpoint(self, path: str, count: int = 1,
                          timeout: float = 30.0) -> List[ReceivedRequest]:
        """Waits until at least `count` requests for `path` arrived and returns those for it;
        raises AssertionError, naming what did arrive, when they did not come in time."""
        with self._lock:
            if not self._lock.wait_for(lambda: len(self.requests_for(path)) >= count, timeout):
                raise AssertionError(
                    f"expected {count} requests for {path!r}, received "
                    f"{[request.endpoint for request in self.requests]}")
            return self.requests_for(path)

    def wait_for_handshake_failures(self, count: int, timeout: float = 30.0):
        """Waits until at least `count` connections failed their handshake (a client that did
        not accept the certificate) and returns the errors; AssertionError when they did not."""
        with self._lock:
            if not self._lock.wait_for(lambda: len(self.handshake_failures) >= count, timeout):
                raise AssertionError(f"expected {count} failed handshakes, saw "
                                     f"{len(self.handshake_failures)}")
            return list(self.handshake_failures)

    # ---- called by the server ----

    def _record(self, received: ReceivedRequest) -> Answer:
        with self._lock:
            self.requests.append(received)
            self._lock.notify_all()
            answers = self._scripts.get(received.endpoint)
            if not answers:
                return Answer()
            return answers.pop(0) if len(answers) > 1 else answers[0]

    def _handshake_failed(self, error: BaseException) -> None:
        with self._lock:
            self.handshake_failures.append(error)
            self._lock.notify_all()
