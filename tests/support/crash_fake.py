"""A crash-report endpoint on loopback that keeps the envelopes the SDK really sends.

Plain HTTP on 127.0.0.1 and a DSN `http://key@127.0.0.1:PORT/1`. Each request body is
decompressed when the SDK compressed it and parsed as an envelope: a header line, then items,
each an item header line and a payload (of the length the header gives, else up to the next
line end). `silent_endpoint` listens and never accepts: the connection is made by the system
and the request is taken, but no answer ever comes, as from a service that hangs.
"""

import contextlib
import gzip
import json
import socket
import threading
import zlib
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


@dataclass
class Envelope:
    header: dict
    items: list  # (item header, payload: a dict for JSON payloads, else bytes)
    raw: bytes  # the decompressed body, for scanning

    def payloads(self, item_type):
        return [payload for header, payload in self.items if header.get("type") == item_type]


def decompress(body, encoding):
    if encoding == "gzip":
        return gzip.decompress(body)
    if encoding == "deflate":
        return zlib.decompress(body)
    if encoding in ("", "identity"):
        return body
    raise ValueError(f"unknown content encoding {encoding!r}")


def parse_envelope(data):
    header_line, _, rest = data.partition(b"\n")
    header = json.loads(header_line)
    items = []
    while rest.strip():
        item_line, _, rest = rest.partition(b"\n")
        item_header = json.loads(item_line)
        if "length" in item_header:
            length = item_header["length"]
            payload, rest = rest[:length], rest[length:]
            if rest.startswith(b"\n"):
                rest = rest[1:]
        else:
            payload, _, rest = rest.partition(b"\n")
        if item_header.get("content_type", "application/json") == "application/json" or \
                item_header.get("type") in ("event", "transaction", "client_report", "session"):
            payload = json.loads(payload)
        items.append((item_header, payload))
    return Envelope(header, items, data)


@dataclass
class CrashEndpoint:
    envelopes: list = field(default_factory=list)
    requests: int = 0

    def __post_init__(self):
        self._changed = threading.Condition()
        endpoint = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with endpoint._changed:
                    endpoint.requests += 1
                    endpoint._changed.notify_all()
                data = decompress(body, self.headers.get("Content-Encoding", ""))
                with endpoint._changed:
                    endpoint.envelopes.append(parse_envelope(data))
                    endpoint._changed.notify_all()
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def dsn(self):
        return f"http://key@127.0.0.1:{self.port}/1"

    def wait_for_requests(self, count, timeout=30):
        with self._changed:
            self._changed.wait_for(lambda: self.requests >= count, timeout)
            return self.requests

    def wait_for_envelopes(self, count, timeout=30):
        with self._changed:
            self._changed.wait_for(lambda: len(self.envelopes) >= count, timeout)
            return list(self.envelopes)

    def events(self):
        with self._changed:
            return [event for envelope in self.envelopes for event in envelope.payloads("event")]

    def close(self):
        self._server.shutdown()
        self._server.server_close()


def dead_dsn():
    """A DSN whose port has nothing listening: the connection is refused."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://key@127.0.0.1:{port}/1"


@contextlib.contextmanager
def silent_endpoint():
    """The DSN of a port that listens and never answers, for as long as the block runs."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        yield f"http://key@127.0.0.1:{listener.getsockname()[1]}/1"
