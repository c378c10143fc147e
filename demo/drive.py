"""Drives the demo: starts app.py under tamberlox, saves an edit of shop.py after a few lines of
output, shows a few lines more and stops the program with Ctrl+C.

Usage: drive.py TAMBERLOX-COMMAND... (e.g. `.venv/bin/tamberlox`, or `python -m tamberlox`),
in a folder holding app.py and shop.py."""
import signal
import subprocess
import sys
from pathlib import Path

EDITED_REPORT = '''\
    def report(self):
        total = sum(PRICES[item] for item in self.sold)
        return f"{len(self.sold)} sold, {total:.2f} taken"
'''

program = subprocess.Popen([*sys.argv[1:], "run", "app.py"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, bufsize=1)
sold_lines = 0
saved = False
for line in program.stdout:
    print(line, end="", flush=True)
    if " sold" not in line:
        continue
    sold_lines += 1
    if sold_lines == 4 and not saved:
        shop = Path("shop.py")
        text = shop.read_text()
        start = text.index("    def report(self):")
        shop.write_text(text[:start] + EDITED_REPORT)
        print(">>> saved shop.py: report() now adds up the takings", flush=True)
        saved = True
    if saved and "taken" in line and sold_lines >= 8:
        program.send_signal(signal.SIGINT)
        break
program.wait(timeout=30)
if not saved or program.returncode != 0:
    sys.exit(f"demo failed (exit code {program.returncode})")
print(">>> the running program used the new report() and kept its count of sales")
