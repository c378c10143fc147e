"""The IDE client's thread made a daemon and blocked reading from a connected plug-in when the
program's main thread ends: the interpreter ends that thread as it shuts down, and the process
must exit cleanly every time."""

import os
import subprocess
import sys

import pytest

from support.child import INTERPRETER_SWITCHES, default_interrupt

RUNS = 25


def run_together(code, count, home):
    """Runs `count` copies of the child at once, so their shutdowns meet the client at many
    points of its work; gives each one's (exit code, stdout, stderr)."""
    env = {name: value for name, value in os.environ.items() if name not in INTERPRETER_SWITCHES}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["HOME"] = str(home)
    children = [subprocess.Popen([sys.executable, "-c", code], env=env, cwd=home,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 preexec_fn=default_interrupt)
                for _ in range(count)]
    results = []
    for child in children:
        out, err = child.communicate(timeout=120)
        results.append((child.returncode, out, err))
    return results

CHILD = r"""
import socket
import sys

from tamberlox.keldro.environ import env
from tamberlox.keldro.ide import ide_link

env.ide.type = None
env.ide.plugin_version = "0.9.0"
server = socket.create_server(("127.0.0.1", 0))
client = ide_link.IdeClient(server.getsockname()[1])
client.daemon = True
client.start()
server.settimeout(30)
peer, _ = server.accept()
peer.settimeout(30)
greeting = b""
while not greeting.endswith(b"\n"):
    greeting += peer.recv(4096)
# A line begun: the client waits for the rest of it.
peer.sendall(b'{"ID": "DropFrame", "VERSION"')
print("reading", flush=True)
END
"""

# How the main thread ends while the client waits in its read: with the peer's end closed by
# the interpreter's own clean-up, or just before, or with the client still busy reading a long
# stream, or by sys.exit.
ENDINGS = {
    "peer closed at shutdown": "",
    "peer closed first": "peer.close()",
    "stream still arriving": "peer.sendall(b' ' * 200000)",
    "exit called": "sys.exit(0)",
}


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_the_process_exits_cleanly_with_the_client_blocked_in_its_read(ending, tmp_path):
    for result in run_together(CHILD.replace("END", ENDINGS[ending]), RUNS, tmp_path):
        assert result == (0, "reading\n", "")


LINK_CHILD = r"""
import atexit
import socket
import sys
import threading

from tamberlox.keldro.environ import env
from tamberlox.keldro.ide import ide_link

env.ide.type = None
env.ide.plugin_version = "0.9.0"
server = socket.create_server(("127.0.0.1", 0))
client = ide_link.IdeClient(server.getsockname()[1])
client.daemon = True
client.start()
server.settimeout(30)
peer, _ = server.accept()
peer.settimeout(30)
greeting = b""
while not greeting.endswith(b"\n"):
    greeting += peer.recv(4096)
# Runs after threading's shutdown, before the interpreter finalises.
atexit.register(lambda: print("ended", client.is_alive(), client.is_connected, flush=True))
SENDER
print("reading", flush=True)
"""

# Whether another thread is stuck sending to the plug-in, which has stopped reading, as the
# main thread ends.
SENDERS = {
    "no sender": "",
    "a send stuck": r"""
client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 32 * 1024)
peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
sender = threading.Thread(
    target=client.send, args=(ide_link.ClearErrors("/" + "x" * (4 << 20)),), daemon=True)
sender.start()
# The line's first bytes arrived: the rest cannot, the sender is blocked in its write.
peer.recv(1)
""",
}


@pytest.mark.parametrize("sender", list(SENDERS))
def test_threading_shutdown_ends_the_link_before_the_interpreter_finalises(sender, tmp_path):
    for result in run_together(LINK_CHILD.replace("SENDER", SENDERS[sender]), RUNS // 5, tmp_path):
        assert result == (0, "reading\nended False False\n", "")
