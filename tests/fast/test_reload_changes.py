"""Two versions of a file of a small package, each processed the way the program and a reload
process it (module source for the loaded text, reload source for the saved one), then diffed:
the changes a reload would apply, in their order."""

import textwrap

import pytest

from support.module_models import write_source
from support.reload_project import changes_between as reload_changes
from support.reload_project import install_core, process_module

CONFIG = """\
LIMIT = 3

def helper(value):
    return value + LIMIT
"""


@pytest.fixture
def project(tmp_path, monkeypatch):
    root = tmp_path / "project"
    write_source(root / "pkg" / "config.py", CONFIG)
    core = install_core(root, monkeypatch)
    process_module(core, "pkg.config", "pkg/config.py")
    return root


def changes_between(root, old, new):
    return reload_changes(root, textwrap.dedent(old), textwrap.dedent(new))


CASES = {
    "nothing changed": (
        """
        from pkg.config import helper
        def f():
            return helper(1)
        """,
        """
        from pkg.config import helper
        def f():
            return helper(1)
        """,
        [],
    ),
    "a function body edited": (
        """
        def f():
            return 1
        """,
        """
        def f():
            return 2
        """,
        ["Update pkg.mod.f: FunctionDef[2-3]"],
    ),
    "a function moved down by a new one above": (
        """
        def f():
            return 1
        """,
        """
        def g():
            return 0
        def f():
            return 1
        """,
        ["Add (pkg.mod.g)->pkg.mod: FunctionDef[2-3]", "Move pkg.mod.f: "],
    ),
    "a variable deleted": (
        """
        gone = 1
        stays = 2
        """,
        """
        stays = 2
        """,
        ["Delete pkg.mod.gone: ", "Move pkg.mod.stays: "],
    ),
    "a variable turned into a function": (
        """
        name = 1
        """,
        """
        def name():
            return 1
        """,
        ["HardUpdate pkg.mod.name: FunctionDef[2-3]"],
    ),
    "a method edited inside an unchanged class": (
        """
        class C:
            limit = 1
            def m(self):
                return self.limit
        """,
        """
        class C:
            limit = 1
            def m(self):
                return self.limit * 2
        """,
        # The class's own tree changed, so it is updated as well as the method.
        ["Update pkg.mod.C: ClassDef[2-5]", "Update pkg.mod.C.m: FunctionDef[4-5]"],
    ),
    # The function reads the name when it runs: updating the value is enough.
    "an edited value leaves the function that reads it": (
        """
        RATE = 1
        def cost():
            return RATE * 2
        """,
        """
        RATE = 2
        def cost():
            return RATE * 2
        """,
        ["Update pkg.mod.RATE: Assign[2]"],
    ),
    "an import added": (
        """
        import os
        """,
        """
        import os
        import pkg.config as config
        """,
        ["Add (pkg.mod.config)->pkg.mod: Import[3]"],
    ),
    "a from-import widened and used": (
        """
        from pkg.config import helper
        X = helper(1)
        """,
        """
        from pkg.config import helper, LIMIT
        X = helper(LIMIT)
        """,
        ["Add (pkg.mod.LIMIT)->pkg.mod: ImportFrom[2]", "Update pkg.mod.X: Assign[3]"],
    ),
    "a statement marked no_reload is left alone": (
        """
        started = 1  # tamberlox: no_reload
        """,
        """
        started = 2  # tamberlox: no_reload
        """,
        [],
    ),
}


@pytest.mark.parametrize("old, new, expected", CASES.values(), ids=CASES.keys())
def test_changes_of_a_reload(project, old, new, expected):
    assert changes_between(project, old, new) == expected
