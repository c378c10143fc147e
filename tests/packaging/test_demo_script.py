"""The program that `scripts/demo` runs, after its set-up, against the modules under test: it
must keep working as the code it shows changes."""

import os
import re
import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parents[2] / "scripts" / "demo"


def demo_program():
    text = DEMO.read_text(encoding="utf-8")
    found = re.search(r"<<'PY'\n(.*)\nPY\n", text, re.S)
    assert found, "scripts/demo runs its program from a quoted here-document"
    return found.group(1)


def test_the_demo_shows_the_ordered_changes_of_a_save(tmp_path):
    result = subprocess.run(
        [sys.executable, "-c", demo_program()],
        cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    changes = result.stdout.split("Changes a reload would apply, in order:\n")[1].splitlines()
    assert changes == [
        "  Delete shop.discontinued: ",
        "  Update shop.RATE: Assign[4]",
        "  Add (shop.shipping)->shop: FunctionDef[6-7]",
        "  Move shop.price: ",
        "  Update shop.Cart: ClassDef[12-16]",
        "  Move shop.Cart.limit: ",
        "  Update shop.Cart.total: FunctionDef[15-16]",
    ]
    assert "  shop.shipping (FunctionMember)" in result.stdout
