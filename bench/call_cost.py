"""Times a call-heavy loop in a tracked module under `python -m tamberlox run` against the plain
interpreter, with no debugger attached.

Run: PYTHONPATH=build/dev/site python bench/call_cost.py [--rounds N] [--calls N]

The program imports a module of its own folder (so the run tracks it) whose loop calls small
functions and methods --calls times and prints the loop's own time; the process start is not
in the figure. Goal: within 2% of plain Python (ratio at most 1.02). Prints the median of the
rounds of each.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

WORK = '''\
import time


def add(a, b):
    return a + b


class Counter:
    def __init__(self):
        self.total = 0

    def bump(self, value):
        self.total = add(self.total, value)


def loop(calls):
    counter = Counter()
    start = time.perf_counter()
    for n in range(calls):
        counter.bump(n & 7)
    return time.perf_counter() - start
'''

APP = """\
import sys

import work

print(work.loop(int(sys.argv[1])))
"""


def loop_seconds(command, root, env):
    result = subprocess.run(command, cwd=root, env=env, capture_output=True, text=True, check=True)
    return float(result.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=3_000_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder) / "project"
        root.mkdir()
        (root / "work.py").write_text(WORK)
        (root / "app.py").write_text(APP)
        env = dict(os.environ, HOME=folder, KV_PRINT_LOGO="0", KV_ERROR_REPORT_DSN="")
        calls = str(args.calls)
        plain, tracked = [], []
        for _ in range(args.rounds):  # interleaved, so a change of machine load hits both
            plain.append(loop_seconds([sys.executable, "app.py", calls], root, env))
            tracked.append(loop_seconds(
                [sys.executable, "-m", "tamberlox", "run", "app.py", calls], root, env))
    plain_median, tracked_median = statistics.median(plain), statistics.median(tracked)
    print(f"calls: {args.calls}; plain {plain_median * 1e3:.1f} ms, "
          f"tamberlox {tracked_median * 1e3:.1f} ms, ratio {tracked_median / plain_median:.3f} "
          f"(goal <= 1.02)")


if __name__ == "__main__":
    main()
