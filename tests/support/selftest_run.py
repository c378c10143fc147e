"""Children that run in self-test mode: a test kind and switches of the developer options in
force from before the core package is imported (see `selftest_site/sitecustomize.py`)."""

import json
import os
import sys
from pathlib import Path

SITE = Path(__file__).with_name("selftest_site")
VARIABLE = "TAMBERLOX_TEST_SELF_TEST"


def self_test_env(test_kind, **switches):
    """The environment of a `tamberlox run` child (`Project.run`/`Project.start`)."""
    path = os.pathsep.join([str(SITE), *(p for p in sys.path if p)])
    return {"PYTHONPATH": path, VARIABLE: json.dumps({"test_kind": test_kind, "switches": switches})}


# For `run_python`, which sets the child's PYTHONPATH itself: the code starts with this line.
PREAMBLE = f"import runpy; runpy.run_path({str(SITE / 'sitecustomize.py')!r})\n"


def self_test_code(code):
    import textwrap

    return PREAMBLE + textwrap.dedent(code)


def options_env(test_kind, **switches):
    """The environment for `run_python(self_test_code(...), env=...)`."""
    return {VARIABLE: json.dumps({"test_kind": test_kind, "switches": switches})}
