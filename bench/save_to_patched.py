"""Times a save of a one-function edit until the running program runs the new code.

Run: PYTHONPATH=build/dev/site python bench/save_to_patched.py [--rounds N]

For modules of about 40, 1,200 and 4,000 lines (the synthetic modules of reload_apply.py), a
program under `python -m tamberlox run` polls one function of the module every 0.2 ms and
prints the monotonic clock when its answer changes. Each round writes the module with that
function's answer changed, reading the clock right before the write; the figure is the time
from there to the program's first call that answered the new value. The merge period is set
to 1 ms. The goal: at most 2 x ast.parse of the file plus 5 ms. Prints the median and the
best of the rounds per size, and their ratio to the goal.
"""

import argparse
import ast
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from reload_apply import synthetic_source  # noqa: E402

SIZES = (40, 1200, 4000)

APP = """\
import time

import big

last = big.marker()
print("ready", last, flush=True)
while True:
    answer = big.marker()
    if answer != last:
        print(f"@@seen {answer} {time.perf_counter_ns()}@@", flush=True)
        last = answer
    time.sleep(0.0002)
"""

SEEN = re.compile(r"@@seen (\d+) (\d+)@@")

MARKER = "\n\ndef marker():\n    return {answer}\n"


def module_text(lines, answer):
    """The synthetic module with the polled function in its middle."""
    text = synthetic_source(lines)
    middle = text.find("\ndef ", len(text) // 2)
    return text[:middle] + MARKER.format(answer=answer) + text[middle:]


def best_parse_seconds(text, rounds=20):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        ast.parse(text)
        best = min(best, time.perf_counter() - start)
    return best


def run_size(lines, rounds):
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder) / "project"
        root.mkdir()
        (root / "app.py").write_text(APP)
        module = root / "big.py"
        module.write_text(module_text(lines, 0))
        env = dict(os.environ, HOME=folder, KV_MERGE_EVENTS_PERIOD="0.001", KV_PRINT_LOGO="0",
                   KV_ERROR_REPORT_DSN="")
        program = subprocess.Popen(
            [sys.executable, "-m", "tamberlox", "run", "app.py"], cwd=root, env=env,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        try:
            for line in program.stdout:
                if line.startswith("ready"):
                    break
            time.sleep(2.5)  # past the start-up's own work (the import watcher's report)
            figures = []
            for answer in range(1, rounds + 1):
                text = module_text(lines, answer)
                time.sleep(0.2)
                written = time.perf_counter_ns()
                module.write_text(text)
                for line in program.stdout:
                    seen = SEEN.search(line)
                    if seen and int(seen.group(1)) == answer:
                        figures.append((int(seen.group(2)) - written) / 1e9)
                        break
            return figures, best_parse_seconds(text), text.count("\n")
        finally:
            program.kill()
            program.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    print(f"{'lines':>6} {'parse ms':>9} {'goal ms':>8} {'median ms':>10} {'best ms':>8} "
          f"{'median/goal':>12} {'best/goal':>10}")
    for lines in SIZES:
        figures, parse, counted = run_size(lines, args.rounds)
        goal = 2 * parse + 0.005
        median = statistics.median(figures)
        best = min(figures)
        print(f"{counted:>6} {parse * 1e3:>9.2f} {goal * 1e3:>8.2f} {median * 1e3:>10.2f} "
              f"{best * 1e3:>8.2f} {median / goal:>12.2f} {best / goal:>10.2f}")


if __name__ == "__main__":
    main()
