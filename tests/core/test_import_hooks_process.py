"""The import hooks installed for a whole process: real import statements of real files in a
child interpreter, under a Core stand-in with the real registries (support/intake_core.py)."""

import json
import textwrap

import pytest

from support.child import run_python
from support.module_models import write_source
from tamberlox.keldro.foundation.constants import messages

PROLOGUE = """\
import builtins, json, os, sys
from pathlib import Path
from support.intake_core import IntakeCore, install
from tamberlox.keldro.core import import_hooks

ROOT = Path(os.environ["PROBE_ROOT"])
out = {}

def loader_of(name):
    return type(sys.modules[name].__loader__).__name__

def start(with_core=True):
    core = install(IntakeCore(ROOT, watched=[ROOT / "watched"])) if with_core else None
    import_hooks.install_import_hooks()
    return core
"""


def run_child(tmp_path, home, body, check=True):
    code = PROLOGUE + textwrap.dedent(body) + "\nprint('RESULT=' + json.dumps(out))\n"
    result = run_python(
        code, env={"HOME": str(home), "PROBE_ROOT": str(tmp_path)}, cwd=tmp_path, check=check
    )
    if not check:
        return result
    (line,) = [line for line in result.stdout.splitlines() if line.startswith("RESULT=")]
    return json.loads(line[len("RESULT="):])


def write_tree(root, files):
    for relative, text in files.items():
        write_source(root / relative, textwrap.dedent(text))


SHOP = {
    "watched/shop/__init__.py": "from . import cart\n",
    "watched/shop/cart.py": """\
        from .tax import RATE

        def total(items):
            return sum(items) * RATE
        """,
    "watched/shop/tax.py": "RATE = 2\n",
    "watched/shop/main.py": """\
        from . import cart
        from .cart import total
        if __name__ == "__main__":
            RAN_AS_MAIN = total([5])
        """,
    "watched/app.py": """\
        from shop import cart
        from shop.cart import total
        import shop.tax as tax
        RESULT = total([1, 2]) + tax.RATE
        """,
}


def test_program_modules_of_watched_packages_are_loaded_under_the_core(tmp_path, home):
    write_tree(tmp_path, SHOP)
    out = run_child(
        tmp_path,
        home,
        """
        core = start()
        sys.path.insert(0, str(ROOT / "watched"))
        import app
        out["result"] = app.RESULT
        names = ["app", "shop", "shop.cart", "shop.tax"]
        out["loaders"] = [loader_of(name) for name in names]
        out["registered"] = [
            core.module_registry.get_by_path(sys.modules[name].__file__, name).py_obj
            is sys.modules[name]
            for name in names
        ]
        out["models"] = [core.module_info.has_model(Path(sys.modules[n].__file__)) for n in names]
        out["notices"] = core.import_notices
        """,
    )
    assert out["result"] == 8
    assert out["loaders"] == ["TrackingLoader"] * 4
    assert out["registered"] == [True] * 4
    assert out["models"] == [True] * 4
    assert out["notices"] == ["import"] * 4


def test_main_module_given_by_name_runs_as_main_with_its_relative_imports(tmp_path, home):
    write_tree(tmp_path, SHOP)
    out = run_child(
        tmp_path,
        home,
        """
        import importlib.util
        core = start()
        sys.path.insert(0, str(ROOT / "watched"))
        path = str(ROOT / "watched" / "shop" / "main.py")
        loader = import_hooks.TrackingLoader("shop.main", path, as_main=True)
        spec = importlib.util.spec_from_file_location("shop.main", path, loader=loader)
        module = importlib.util.module_from_spec(spec)
        sys.modules["__main__"] = module
        loader.exec_module(module)
        out["ran"] = module.RAN_AS_MAIN
        out["registered"] = core.module_info.source_by_name("shop.main") is not None
        """,
    )
    assert out == {"ran": 10, "registered": True}


def test_directories_of_installed_packages_and_of_the_interpreter_keep_their_loaders(
    tmp_path, home
):
    write_tree(
        tmp_path,
        {
            "lib/site-packages/sp_probe.py": "X = 1\n",
            "lib/python3.10/py3_probe.py": "X = 1\n",
            "lib/Site-Packages/cap_sp_probe.py": "X = 1\n",
            "lib/Python3/cap_py3_probe.py": "X = 1\n",
            "watched/site-packages/watched_sp_probe.py": "X = 1\n",
            "elsewhere/plain_probe.py": "X = 1\n",
        },
    )
    out = run_child(
        tmp_path,
        home,
        """
        core = start()
        for folder in ["lib/site-packages", "lib/python3.10", "lib/Site-Packages",
                       "lib/Python3", "watched/site-packages", "elsewhere"]:
            sys.path.insert(0, str(ROOT / folder))
        import sp_probe, py3_probe, cap_sp_probe, cap_py3_probe, watched_sp_probe, plain_probe
        import colorsys  # of the interpreter's own library, not imported before
        names = ["sp_probe", "py3_probe", "cap_sp_probe", "cap_py3_probe", "watched_sp_probe",
                 "plain_probe", "colorsys"]
        out["loaders"] = dict((name, loader_of(name)) for name in names)
        out["notices"] = core.import_notices
        out["registered"] = sorted(
            str(path) for path in core.module_registry.modules.keys())
        """,
    )
    assert out["loaders"] == {
        "sp_probe": "SourceFileLoader",
        "py3_probe": "SourceFileLoader",
        "cap_sp_probe": "TrackingLoader",
        "cap_py3_probe": "TrackingLoader",
        "watched_sp_probe": "SourceFileLoader",
        "plain_probe": "TrackingLoader",
        "colorsys": "SourceFileLoader",
    }
    # Tracked but not selected: run the ordinary way, each one a notice to the import watcher.
    assert out["notices"] == ["restart"] * 3
    assert out["registered"] == []


def test_installing_again_only_sets_the_import_function_again(tmp_path, home):
    out = run_child(
        tmp_path,
        home,
        """
        start()
        first = list(sys.path_hooks)
        import_hooks.uninstall_import_hooks()
        out["restored"] = builtins.__import__ is import_hooks.saved_import
        import_hooks.install_import_hooks()
        out["wrapped"] = builtins.__import__ is import_hooks.tracking_import
        out["same_hooks"] = sys.path_hooks == first
        out["tracking_hooks"] = [h.__name__ for h in sys.path_hooks].count("tracking_path_hook")
        out["file_finders"] = [
            h.__name__ for h in sys.path_hooks if "FileFinder" in h.__name__]
        out["installed"] = import_hooks.hooks_installed
        import_hooks.uninstall_import_hooks()
        out["hook_stays"] = "tracking_path_hook" in [h.__name__ for h in sys.path_hooks]
        """,
    )
    assert out == {
        "restored": True,
        "wrapped": True,
        "same_hooks": True,
        "tracking_hooks": 1,
        "file_finders": [],
        "installed": True,
        "hook_stays": True,
    }


def test_installing_without_the_file_finder_hook_fails_after_wrapping_the_import(
    tmp_path, home
):
    out = run_child(
        tmp_path,
        home,
        """
        sys.path_hooks[:] = [h for h in sys.path_hooks if "FileFinder" not in h.__name__]
        try:
            import_hooks.install_import_hooks()
        except StopIteration:
            out["stopped"] = True
        out["wrapped"] = builtins.__import__ is import_hooks.tracking_import
        out["installed"] = import_hooks.hooks_installed
        """,
    )
    assert out == {"stopped": True, "wrapped": True, "installed": False}


FAILING = {
    "import_error": "raise ImportError('no speedups here')\n",
    "missing_dependency": "import no_such_dependency_anywhere\n",
    "value_error": "raise ValueError('bad value')\n",
}


@pytest.mark.parametrize("folder", ["watched", "elsewhere"])
def test_error_of_an_imported_module_reaches_the_importer_as_in_plain_python(
    tmp_path, home, folder
):
    write_tree(tmp_path, {f"{folder}/{name}.py": text for name, text in FAILING.items()})
    write_tree(tmp_path, {f"{folder}/fallback.py": "CHOSEN = 'fallback'\n"})
    out = run_child(
        tmp_path,
        home,
        f"""
        core = start()
        sys.path.insert(0, str(ROOT / "{folder}"))
        try:
            import import_error as chosen
        except ImportError:
            import fallback as chosen
        out["chosen"] = chosen.CHOSEN
        try:
            import missing_dependency
        except ImportError as error:
            out["missing"] = error.name
        try:
            import value_error
        except ValueError as error:
            out["value"] = [str(error), error.__kv_user_error__]
        out["left"] = [name for name in FAILING_NAMES if name in sys.modules]
        out["after"] = "still running"
        """.replace("FAILING_NAMES", repr(sorted(FAILING))),
    )
    assert out == {
        "chosen": "fallback",
        "missing": "no_such_dependency_anywhere",
        "value": ["bad value", True],
        "left": [],
        "after": "still running",
    }


@pytest.mark.parametrize("folder, raised", [("watched", "SyntaxError"), ("elsewhere", "SyntaxError")])
def test_syntax_error_of_an_imported_module_reaches_the_importer(tmp_path, home, folder, raised):
    write_tree(tmp_path, {f"{folder}/broken_syntax.py": "def broken(:\n    pass\n"})
    out = run_child(
        tmp_path,
        home,
        f"""
        start()
        sys.path.insert(0, str(ROOT / "{folder}"))
        try:
            import broken_syntax
        except BaseException as error:
            out["raised"] = type(error).__name__
        out["left"] = "broken_syntax" in sys.modules
        """,
    )
    assert out == {"raised": raised, "left": False}


def test_import_without_a_core_ends_the_process_as_a_critical_failure(tmp_path, home):
    write_tree(tmp_path, {"elsewhere/needs_core.py": "X = 1\n"})
    result = run_child(
        tmp_path,
        home,
        """
        start(with_core=False)
        sys.path.insert(0, str(ROOT / "elsewhere"))
        import needs_core
        out["survived"] = True
        """,
        check=False,
    )
    assert result.returncode == 1
    assert "RESULT=" not in result.stdout
    assert messages.critical_reloader_failure in result.stderr


def test_every_import_statement_is_reported_but_those_of_the_core(tmp_path, home):
    out = run_child(
        tmp_path,
        home,
        """
        core = start()
        from tamberlox.keldro.core import runtime_flags
        imported = core.integration_registry.imported
        del imported[:]
        import json
        import json
        from json import decoder
        import tamberlox.fast.modules.source_processor
        from tamberlox.fast.modules import source_processor
        from tamberlox.keldro.core import runtime_flags
        out["names"] = core.integration_registry.names()
        """,
    )
    assert out["names"] == ["json", "json", "json", "tamberlox", "tamberlox.fast.modules"]


def test_integration_failing_on_every_module_fails_no_import(tmp_path, home):
    write_tree(tmp_path, {"watched/calm.py": "import json\nimport colorsys\nX = 1\n"})
    out = run_child(
        tmp_path,
        home,
        """
        core = start()
        core.integration_registry.fail_with = RuntimeError("integration broke")
        sys.path.insert(0, str(ROOT / "watched"))
        del core.integration_registry.imported[:]
        import calm
        import calm
        out["x"] = calm.X
        out["names"] = [name for name in core.integration_registry.names()
                        if name in ("json", "colorsys", "calm")]
        """,
    )
    # Each statement is reported once; the imports of the failure handling are not reported,
    # so the failure on them does not start another handling.
    assert out == {"x": 1, "names": ["json", "colorsys", "calm", "calm"]}
