"""Times the start of programs under `python -m tamberlox run` against the plain interpreter.

Run: PYTHONPATH=build/dev/site python bench/startup.py [--rounds N]

Rows:
- hello: a one-line program. Goal: tamberlox adds at most 50 ms.
- 300 modules, cold: a program that imports 300 modules of its own (each a few functions, a
  class and constants), with no bytecode cache and no model cache (both removed before each
  run). Goal: at most 1.5 x the plain interpreter's time, which also runs without bytecode.
- 300 modules, warm: the same with both caches kept from the run before. Goal: at most 1.3 x.
- memory: the peak resident size of the warm 300-module run. Goal: at most 1.5 x.
Each time is the median of the rounds, wall clock from the start of the process to its exit;
each run prints nothing and ends at the end of its top level.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MODULES = 300

MODULE = '''\
import os

LIMIT_{n} = {n}
TABLE_{n} = {{"x": {n}, "y": 2}}


def add_{n}(a, b=2):
    """Adds things."""
    return a + b + LIMIT_{n}


def path_{n}(name):
    return os.path.join(name, str(LIMIT_{n}))


class Item_{n}:
    size = {n}

    def __init__(self, value):
        self.value = value

    def scaled(self, factor):
        return Item_{n}(self.value * factor)
'''


def write_project(root):
    package = root / "things"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    for n in range(MODULES):
        (package / f"module_{n}.py").write_text(MODULE.format(n=n))
    imports = "".join(f"import things.module_{n}\n" for n in range(MODULES))
    (root / "many.py").write_text(imports)
    (root / "hello.py").write_text("print('hello')\n")


def timed_run(command, root, env):
    """Wall time and peak resident size (kB) of one run."""
    start = time.perf_counter()
    process = subprocess.Popen(command, cwd=root, env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"{command} exited with {process.returncode}")
    return elapsed, usage.ru_maxrss


def remove_caches(root, home):
    for cache in root.rglob("__pycache__"):
        shutil.rmtree(cache)
    for entry in Path(home).iterdir():
        shutil.rmtree(entry) if entry.is_dir() else entry.unlink()


def measure(command, root, env, rounds, cold, home):
    times, sizes = [], []
    timed_run(command, root, env)  # warms the file-system cache and, when kept, the caches
    for _ in range(rounds):
        if cold:
            remove_caches(root, home)
        elapsed, size = timed_run(command, root, env)
        times.append(elapsed)
        sizes.append(size)
    return statistics.median(times), statistics.median(sizes)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder) / "project"
        home = Path(folder) / "home"
        home.mkdir()
        write_project(root)
        env = dict(os.environ, HOME=str(home), KV_PRINT_LOGO="0", KV_ERROR_REPORT_DSN="")
        # The warm rows keep the bytecode caches, the library's own included, whatever the
        # calling shell says.
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        cold_env = dict(env, PYTHONDONTWRITEBYTECODE="1")
        plain = [sys.executable]
        tamberlox = [sys.executable, "-m", "tamberlox", "run"]

        hello_plain, _ = measure(plain + ["hello.py"], root, env, args.rounds, False, home)
        hello_tl, _ = measure(tamberlox + ["hello.py"], root, env, args.rounds, False, home)
        cold_plain, _ = measure(plain + ["many.py"], root, cold_env, args.rounds, True, home)
        cold_tl, _ = measure(tamberlox + ["many.py"], root, cold_env, args.rounds, True, home)
        warm_plain, rss_plain = measure(plain + ["many.py"], root, env, args.rounds, False, home)
        warm_tl, rss_tl = measure(tamberlox + ["many.py"], root, env, args.rounds, False, home)

    print(f"{'row':<22} {'plain':>10} {'tamberlox':>10} {'figure':>10} {'goal':>8}")
    print(f"{'hello (ms added)':<22} {hello_plain * 1e3:>10.1f} {hello_tl * 1e3:>10.1f} "
          f"{(hello_tl - hello_plain) * 1e3:>10.1f} {'<= 50':>8}")
    print(f"{'300 modules, cold':<22} {cold_plain * 1e3:>10.1f} {cold_tl * 1e3:>10.1f} "
          f"{cold_tl / cold_plain:>10.2f} {'<= 1.5':>8}")
    print(f"{'300 modules, warm':<22} {warm_plain * 1e3:>10.1f} {warm_tl * 1e3:>10.1f} "
          f"{warm_tl / warm_plain:>10.2f} {'<= 1.3':>8}")
    print(f"{'memory, warm (kB)':<22} {rss_plain:>10} {rss_tl:>10} "
          f"{rss_tl / rss_plain:>10.2f} {'<= 1.5':>8}")


if __name__ == "__main__":
    main()
