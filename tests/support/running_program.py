"""A developer's program started with `python -m tamberlox run` in a project folder of its own.

The program's output is read line by line on a reader thread, so a test can wait for a line,
save a file the way an editor does and wait for the running program to show the new code.
"""

import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

from tests.support.child import INTERPRETER_SWITCHES, REFUSING_SERVICE, default_interrupt

# Generous: a loaded CI machine may take seconds to start a process or see an inotify event.
WAIT_SECONDS = 30


def run_env(home, extra=None):
    """The environment of a run: the test run's own, without the interpreter switches, a
    private HOME, the merge period short, no usage service and no remote crash reports."""
    env = {name: value for name, value in os.environ.items() if name not in INTERPRETER_SWITCHES}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["HOME"] = str(home)
    env["KV_MERGE_EVENTS_PERIOD"] = "0.05"
    env["KV_ERROR_REPORT_DSN"] = ""
    env["KV_SERVER_API_URL"] = REFUSING_SERVICE
    env.pop("KV_IDE_SERVER_PORT", None)
    env.update(extra or {})
    return env


def tamberlox_command(*args):
    return [sys.executable, "-m", "tamberlox", *args]


class Project:
    """A project folder with its own HOME beside it."""

    def __init__(self, root):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.home = self.root.parent / (self.root.name + "-home")
        self.home.mkdir(exist_ok=True)

    def path(self, name):
        return self.root / name

    def write(self, name, text):
        path = self.path(name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
        return path

    def run(self, *args, env=None, timeout=60):
        """Runs `tamberlox` to its end and returns the completed process."""
        return subprocess.run(
            tamberlox_command(*args),
            cwd=self.root,
            env=run_env(self.home, env),
            capture_output=True,
            text=True,
            timeout=timeout,
            preexec_fn=default_interrupt,
        )

    def start(self, *args, env=None):
        return RunningProgram(self, args, env)


class RunningProgram:
    """A `tamberlox run` child whose output lines arrive in a queue."""

    def __init__(self, project, args, env):
        self.project = project
        self.process = subprocess.Popen(
            tamberlox_command(*args),
            cwd=project.root,
            env=run_env(project.home, env),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            bufsize=1,
            preexec_fn=default_interrupt,
        )
        self.lines = []
        self._new_lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._seen = 0

    def _read(self):
        for line in self.process.stdout:
            self._new_lines.put(line.rstrip("\n"))
        self._new_lines.put(None)

    def _next_line(self, deadline):
        try:
            line = self._new_lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            return None
        if line is not None:
            self.lines.append(line)
        return line

    def wait_for(self, text, timeout=WAIT_SECONDS):
        """Waits for an output line, after the lines already waited for, that contains `text`;
        returns it. Fails with the whole output when it does not come."""
        deadline = time.monotonic() + timeout
        while True:
            while self._seen < len(self.lines):
                line = self.lines[self._seen]
                self._seen += 1
                if text in line:
                    return line
            if time.monotonic() >= deadline or self._next_line(deadline) is None:
                if time.monotonic() < deadline and self.process.poll() is None:
                    continue
                raise AssertionError(f"no line with {text!r}; output:\n" + self.output())

    def wait_for_all(self, texts, timeout=WAIT_SECONDS):
        """Waits for lines containing each of `texts`, in any order, after the lines already
        waited for."""
        start = self._seen
        for text in texts:
            self._seen = start
            self.wait_for(text, timeout)
        self._seen = len(self.lines)

    def drain(self, seconds):
        """Collects what the program prints for `seconds`; returns those lines."""
        start = len(self.lines)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self._next_line(deadline) is not None:
            pass
        self._seen = len(self.lines)
        return self.lines[start:]

    def output(self):
        self.drain(0.2)
        return "\n".join(self.lines)

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def wait(self, timeout=WAIT_SECONDS):
        code = self.process.wait(timeout=timeout)
        self._reader.join(timeout)
        while self._next_line(time.monotonic()) is not None:
            pass
        return code

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.wait()


# A program that prints the shop module's answer whenever it changes, and ends when a file
# "stop" appears in its folder (`stop_program`).
POLLING_APP = """\
import pathlib
import time

import shop

last = None
while not pathlib.Path("stop").exists():
    answer = shop.describe()
    if answer != last:
        print("answer:", answer, flush=True)
        last = answer
    time.sleep(0.01)
print("done", flush=True)
"""


def stop_program(project, program):
    """Ends a POLLING_APP program and checks that it ended well."""
    project.path("stop").write_text("")
    program.wait_for("done")
    assert program.wait() == 0


def save_in_place(path, text):
    with open(path, "w") as file:
        file.write(text)


def save_by_rename(path, text):
    """An editor's safe write: a temporary file beside the original, renamed over it."""
    path = Path(path)
    temporary = path.with_name("." + path.name + ".tmp~")
    temporary.write_text(text)
    os.replace(temporary, path)


def save_by_delete_and_create(path, text):
    path = Path(path)
    path.unlink()
    path.write_text(text)


SAVE_PATTERNS = {
    "in place": save_in_place,
    "rename over": save_by_rename,
    "delete then create": save_by_delete_and_create,
}
