"""What a usage service that stalls costs the running program, against one that refuses at once.

Run: PYTHONPATH=<absolute site> python bench/telemetry_stall.py [--rounds N] [--runs N]

Services, all on loopback:
- refused: a port where nothing listens; every connection is refused at once (the baseline);
- silent TCP: a listener that accepts each connection and reads nothing, so the TLS handshake
  never completes;
- silent TLS: the HTTPS fake (tests/support/https_fake.py) completes the handshake, reads the
  request and never answers; the child trusts its authority through SSL_CERT_FILE.

For each service it measures (a) the save-to-patched medians of bench/save_to_patched.py (its
own functions; the service address reaches the child through KV_SERVER_API_URL) and (b) the wall
time of a short program (`print`) under `python -m tamberlox run`, from the start of the process
until it has exited. The goal: every figure within 5% and within 50 ms
of the refused service's. The services are taken in turn, --repeats times, and the refused one
twice in each turn, to show the machine's own noise. Prints the figures; asserts nothing.
"""

import argparse
import contextlib
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))
import save_to_patched  # noqa: E402

SHORT_APP = 'print("short program", flush=True)\n'


@contextlib.contextmanager
def refused():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    yield {"KV_SERVER_API_URL": f"https://127.0.0.1:{port}/api/"}


@contextlib.contextmanager
def silent_tcp():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    held = []
    stopping = threading.Event()

    def accept():
        while not stopping.is_set():
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            held.append(connection)  # kept open, never read

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        yield {"KV_SERVER_API_URL": f"https://127.0.0.1:{listener.getsockname()[1]}/api/"}
    finally:
        stopping.set()
        listener.close()
        for connection in held:
            connection.close()
        thread.join(5)


@contextlib.contextmanager
def silent_tls():
    from tests.support.https_fake import Answer, HttpsFake

    with HttpsFake() as fake:
        for endpoint in ("run", "reload", "log", "user_error"):
            fake.script(endpoint, Answer(never=True))
        yield {"KV_SERVER_API_URL": fake.base_url, "SSL_CERT_FILE": fake.ca_file}


# The refused service is measured twice in each turn: the two baselines' difference is the
# noise of the machine, against which the stalled services' differences are read.
SERVICES = {"refused": refused, "silent TCP": silent_tcp, "silent TLS": silent_tls,
            "refused 2": refused}


@contextlib.contextmanager
def environment(values):
    saved = {name: os.environ.get(name) for name in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def short_run_seconds(runs):
    figures = []
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder) / "project"
        root.mkdir()
        (root / "app.py").write_text(SHORT_APP)
        env = dict(os.environ, HOME=folder, KV_PRINT_LOGO="0", KV_ERROR_REPORT_DSN="")
        for _ in range(runs):
            start = time.perf_counter()
            subprocess.run([sys.executable, "-m", "tamberlox", "run", "app.py"], cwd=root,
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           check=True, timeout=120)
            figures.append(time.perf_counter() - start)
    return figures


def measure(rounds, runs, repeats):
    """Every service's figures, the services taken in turn within each repeat, so a drift of
    the machine's load spreads over all of them."""
    saves = {name: {lines: [] for lines in save_to_patched.SIZES} for name in SERVICES}
    short = {name: [] for name in SERVICES}
    with contextlib.ExitStack() as stack:
        addresses = {name: stack.enter_context(service()) for name, service in SERVICES.items()}
        for repeat in range(repeats):
            for name, values in addresses.items():
                with environment(values):
                    for lines in save_to_patched.SIZES:
                        figures, _, _ = save_to_patched.run_size(lines, rounds)
                        saves[name][lines].extend(figures)
                    short[name].extend(short_run_seconds(runs))
            print(f"repeat {repeat + 1} of {repeats} done", file=sys.stderr, flush=True)
    return {name: ({lines: statistics.median(figures) for lines, figures in saves[name].items()},
                   (statistics.median(short[name]), max(short[name])))
            for name in SERVICES}


def verdict(value, base):
    allowed = min(0.05 * base, 0.050)
    return "ok" if value - base <= allowed else "OVER"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5,
                        help="saves per module size, service and repeat")
    parser.add_argument("--runs", type=int, default=5,
                        help="short program runs per service and repeat")
    parser.add_argument("--repeats", type=int, default=3, help="turns through the services")
    args = parser.parse_args()
    results = measure(args.rounds, args.runs, args.repeats)
    base_saves, (base_run, _) = results["refused"]
    sizes = save_to_patched.SIZES
    print("save to patched, median ms per module size; short run, median (max) ms")
    print(f"{'service':>11} " + " ".join(f"{f'{lines} lines':>11}" for lines in sizes)
          + f" {'short run':>16}  goal")
    for name, (saves, (run, worst)) in results.items():
        marks = [verdict(saves[lines], base_saves[lines]) for lines in sizes]
        marks.append(verdict(run, base_run))
        print(f"{name:>11} " + " ".join(f"{saves[lines] * 1e3:>11.2f}" for lines in sizes)
              + f" {run * 1e3:>8.1f} ({worst * 1e3:>5.0f})  "
              + ("ok" if all(mark == "ok" for mark in marks) else "OVER: " + ",".join(marks)))


if __name__ == "__main__":
    main()
