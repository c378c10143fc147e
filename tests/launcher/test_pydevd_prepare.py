"""The debugger package's preparation, with small stand-in debugger packages and the real one.

Each case runs in a child, as the preparation changes sys.modules, sys.path and the environment
of its process for good.
"""

import json
import textwrap

import pytest

from support.child import run_python
from support.pydevd_stubs import STUB_PYDEVD, write_tree


@pytest.fixture
def stub_pydevd(tmp_path):
    return write_tree(tmp_path / "stub", STUB_PYDEVD)


def run_with_path(code, first_dirs, cwd):
    prelude = "import sys\n" + "".join(
        f"sys.path.insert(0, {str(d)!r})\n" for d in reversed(first_dirs))
    return run_python(prelude + textwrap.dedent(code), cwd=cwd)


def test_the_replacements_contain_a_runtime_error_only(stub_pydevd, tmp_path):
    result = run_with_path("""
        import json, os
        import pydevd as before
        from tamberlox.keldro.core.launcher import prepare_pydevd_import
        prepare_pydevd_import()
        import pydevd
        from _pydevd_bundle import pydevd_trace_dispatch_regular as dispatch
        from _pydev_bundle import pydev_monkey
        debugger = pydevd.PyDB()
        report = {
            "fresh": pydevd is not before and pydevd.LOADS == 2,
            "set_trace_result": debugger.set_trace_for_frame_and_parents(None, depth=2),
            "arguments_passed": debugger.seen,
            "runtime_error": debugger.set_trace_for_frame_and_parents(RuntimeError("x")),
            "fix_result": list(dispatch.fix_top_level_trace_and_get_trace_func(result=(1, 2))),
            "fix_runtime_error": dispatch.fix_top_level_trace_and_get_trace_func(RuntimeError()),
            "cython": os.environ.get("PYDEVD_USE_CYTHON"),
            "log": pydev_monkey.log_error_once("not shown"),
        }
        for call in (lambda: debugger.set_trace_for_frame_and_parents(ValueError("v")),
                     lambda: dispatch.fix_top_level_trace_and_get_trace_func(ValueError("w"))):
            try:
                call()
            except ValueError as error:
                report.setdefault("passed_through", []).append(str(error))
        print(json.dumps(report))
        """, [stub_pydevd], tmp_path)
    assert json.loads(result.stdout) == {
        "fresh": True,
        "set_trace_result": None,
        "arguments_passed": {"depth": 2},
        "runtime_error": None,
        "fix_result": [1, 2],
        "fix_runtime_error": [None, None],
        "cython": "NO",
        "log": None,
        "passed_through": ["v", "w"],
    }


def test_without_pydevd_nothing_changes(tmp_path):
    result = run_python("""
        import importlib.abc, json, os, sys

        class NoDebugger(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in ("pydevd", "_pydevd_bundle", "_pydev_bundle"):
                    raise ModuleNotFoundError(name)
                return None

        sys.meta_path.insert(0, NoDebugger())
        from tamberlox.keldro.core.launcher import prepare_pydevd_import
        before = (set(sys.modules), list(sys.path), dict(os.environ))
        prepare_pydevd_import()
        after = (set(sys.modules), list(sys.path), dict(os.environ))
        print(json.dumps([before == after, "PYDEVD_USE_CYTHON" in os.environ]))
        """, cwd=tmp_path)
    assert json.loads(result.stdout) == [True, False]


def test_under_debugpy_its_pydevd_directory_comes_before_the_working_directory(
        stub_pydevd, tmp_path):
    debugpy = write_tree(tmp_path / "debugpy_root", {
        "debugpy/__init__.py": "",
        "debugpy/_vendored/__init__.py": "",
        "debugpy/_vendored/pydevd/__init__.py": "",
    })
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    result = run_with_path("""
        import contextlib, io, json, os, sys
        import debugpy
        from tamberlox.keldro import start
        with contextlib.redirect_stdout(io.StringIO()):
            start(["tamberlox", "help"])
        print(json.dumps(sys.path[:2] + [os.getcwd()]))
        """, [debugpy, stub_pydevd], cwd)
    vendored, working, cwd_seen = json.loads(result.stdout)
    assert vendored == str(debugpy / "debugpy" / "_vendored" / "pydevd")
    assert working == cwd_seen


def test_the_real_debugger_package_is_reloaded_and_patched(tmp_path):
    result = run_python("""
        import json, os, sys
        import pydevd as before
        original = before.PyDB.set_trace_for_frame_and_parents
        from tamberlox.keldro.core.launcher import prepare_pydevd_import
        prepare_pydevd_import()
        import pydevd
        from _pydevd_bundle import pydevd_trace_dispatch_regular as dispatch
        print(json.dumps({
            "fresh": pydevd is not before,
            "patched": pydevd.PyDB.set_trace_for_frame_and_parents is not original,
            "fix_name": dispatch.fix_top_level_trace_and_get_trace_func.__name__,
            "cython": os.environ.get("PYDEVD_USE_CYTHON"),
        }))
        """, cwd=tmp_path)
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "fresh": True, "patched": True,
        "fix_name": "fix_top_level_trace_and_get_trace_func", "cython": "NO",
    }


def test_a_run_without_a_debugger_imports_nothing_of_pydevd(tmp_path):
    from support.launch import run_tamberlox

    cwd, home = tmp_path / "project", tmp_path / "home"
    cwd.mkdir()
    home.mkdir()
    (cwd / "app.py").write_text(textwrap.dedent("""\
        import json, os, sys
        print(json.dumps([sorted(name for name in sys.modules
                                 if name.split(".")[0] in ("pydevd", "_pydevd_bundle",
                                                           "_pydev_bundle", "debugpy")),
                          os.environ.get("PYDEVD_USE_CYTHON")]))
        """))
    result = run_tamberlox(["run", "app.py"], cwd, home, env={"KV_PRINT_LOGO": "0"})
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1]) == [[], None]


# pydevd imported after the preparation, as a debugger that attaches later imports it.
LATER_IMPORT = """
    import json, os, sys
    from tamberlox.keldro.core.launcher import PydevdImportWatch, prepare_pydevd_import
    prepare_pydevd_import()
    prepare_pydevd_import()
    watches = [f for f in sys.meta_path if isinstance(f, PydevdImportWatch)]
    loaded_before = "pydevd" in sys.modules
    import pydevd
    from _pydevd_bundle import pydevd_trace_dispatch_regular as dispatch
    from _pydev_bundle import pydev_monkey
    report = {
        "one_watch": len(watches) == 1,
        "loaded_before": loaded_before,
        "watch_left": any(isinstance(f, PydevdImportWatch) for f in sys.meta_path),
        "loader_restored": type(pydevd.__loader__).__name__ != "PreparedPydevdLoader"
                           and pydevd.__spec__.loader is pydevd.__loader__,
        "patched": type(vars(pydevd.PyDB)["set_trace_for_frame_and_parents"]).__name__,
        "fix_name": dispatch.fix_top_level_trace_and_get_trace_func.__name__,
        "fix_wrapped": type(dispatch.fix_top_level_trace_and_get_trace_func).__name__,
        "cython": os.environ.get("PYDEVD_USE_CYTHON"),
        "log": pydev_monkey.log_error_once("not shown"),
    }
    print(json.dumps(report))
    """


@pytest.mark.parametrize("package", ["stub", "real"])
def test_pydevd_imported_later_is_prepared_when_it_loads(stub_pydevd, tmp_path, package):
    first = [stub_pydevd] if package == "stub" else []
    result = run_with_path(LATER_IMPORT, first, tmp_path)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "one_watch": True, "loaded_before": False, "watch_left": False, "loader_restored": True,
        "patched": "instancemethod",
        "fix_name": "fix_top_level_trace_and_get_trace_func",
        "fix_wrapped": "builtin_function_or_method", "cython": "NO", "log": None,
    }
    assert "not shown" not in result.stdout
