"""The test-injection server of a self-test run: a small local service through which an outside
test reads what the self-test harness recorded inside the running program.

It listens on 127.0.0.1 only. A peer sends one JSON object per line and gets one JSON object per
line back:

- {"command": "ping"} answers {"ok": true}.
- {"command": "records"} answers {"ok": true, "records": {...}} with the harness's counts and
  lists as they are now: "reload_count", "page_reload_count", "cache_hits", "ide_events",
  "last_reload_action_count" and "fake_run_uuid" (values that are not JSON travel as text).
- Anything else answers {"ok": false, "error": ...}; a line longer than MAX_LINE_BYTES, or a peer
  silent for longer than the server's timeout, ends that peer's connection.

The blocking accept, read and write live here, in Python, so no native frame sits beneath them
on the server's daemon threads.
"""

import json
import socket
import threading

HOST = "127.0.0.1"
MAX_LINE_BYTES = 65536


def harness_records():
    from tamberlox.keldro.selftest.test_harness import test_hooks

    fake_run_uuid = getattr(test_hooks, "fake_run_uuid", None)
    return {
        "reload_count": test_hooks.reload_count,
        "page_reload_count": test_hooks.page_reload_count,
        "cache_hits": {str(name): list(paths) for name, paths in list(test_hooks.cache_hits.items())},
        "ide_events": list(test_hooks.ide_events),
        "last_reload_action_count": len(test_hooks.last_reload_actions),
        "fake_run_uuid": None if fake_run_uuid is None else str(fake_run_uuid),
    }


def answer_for(line):
    try:
        request = json.loads(line)
    except (ValueError, UnicodeDecodeError):
        return {"ok": False, "error": "not JSON"}
    if not isinstance(request, dict):
        return {"ok": False, "error": "not a JSON object"}
    command = request.get("command")
    if command == "ping":
        return {"ok": True}
    if command == "records":
        return {"ok": True, "records": harness_records()}
    return {"ok": False, "error": f"unknown command {command!r}"}


class InjectionServer(threading.Thread):
    """Made with `project_root`, `port` (None or 0: a free port, found in `port` once started)
    and `timeout` (seconds a peer may stay silent; None: no limit), started with `start()`."""

    def __init__(self, project_root=None, port=None, timeout=None):
        super().__init__(name="tamberlox-injection-server", daemon=True)
        self.project_root = project_root
        self.port = port
        self.timeout = timeout
        self.listener = None

    def start(self):
        # Bound before the thread starts, so the port is known and taken once start returns.
        self.listener = socket.create_server((HOST, self.port or 0))
        self.port = self.listener.getsockname()[1]
        super().start()

    def close(self):
        """Stops accepting peers; connected peers are served to their end."""
        if self.listener is not None:
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()

    def run(self):
        while True:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(
                target=self.serve, args=(peer,), name="tamberlox-injection-peer", daemon=True
            ).start()

    def serve(self, peer):
        with peer:
            peer.settimeout(self.timeout)
            try:
                reader = peer.makefile("rb")
                while True:
                    line = reader.readline(MAX_LINE_BYTES + 1)
                    if not line:
                        return
                    if len(line) > MAX_LINE_BYTES:
                        peer.sendall(b'{"ok": false, "error": "line too long"}\n')
                        return
                    answer = answer_for(line)
                    peer.sendall(json.dumps(answer, default=str).encode() + b"\n")
            except OSError:
                # A reset, a time-out or a closed peer ends the connection, nothing else.
                return
