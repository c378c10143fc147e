"""The module table: every module is a real, importable, picklable module."""

import importlib
import importlib.util
import pickle
import sys
from pathlib import Path

import pytest

from support.child import run_python


def test_both_libraries_import():
    import tamberlox.keldro
    import tamberlox_fast_native

    assert tamberlox.keldro.__path__ == []
    assert tamberlox_fast_native.__path__ == []


@pytest.mark.parametrize(
    "name, is_package",
    [
        ("tamberlox.keldro.foundation", True),
        ("tamberlox.keldro.foundation.dev_options", False),
        ("tamberlox.keldro.selftest.test_harness", False),
    ],
)
def test_modules_have_specs(name, is_package):
    module = importlib.import_module(name)
    assert sys.modules[name] is module
    spec = importlib.util.find_spec(name)
    assert spec is not None and spec.name == name
    assert module.__spec__.name == name
    assert module.__file__.endswith(".so")
    assert hasattr(module, "__path__") == is_package


def test_from_import_and_dotted_import_agree():
    from tamberlox.keldro.foundation import dev_options
    import tamberlox.keldro.foundation.dev_options as dotted

    assert dev_options is dotted


def test_unknown_module_is_an_import_error():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("tamberlox.keldro.no_such_module")


def test_module_body_runs_once():
    from tamberlox.keldro.foundation import dev_options

    before = dev_options.DevOptions
    importlib.import_module("tamberlox.keldro.foundation.dev_options")
    assert dev_options.DevOptions is before


def test_class_pickles_across_processes(tmp_path):
    from tamberlox.keldro.foundation.dev_options import get_dev_options

    path = tmp_path / "options.pkl"
    path.write_bytes(pickle.dumps(get_dev_options()))
    result = run_python(
        f"""
        import pickle
        options = pickle.loads(open({str(path)!r}, "rb").read())
        print(type(options).__module__, type(options).__qualname__, options.sanitize)
        """
    )
    assert result.stdout.split() == ["tamberlox.keldro.foundation.dev_options", "DevOptions", "True"]


def test_the_source_tree_root_does_not_shadow_the_built_package():
    # `python -m pytest` and `python -c ...` put the working directory first on the path.
    root = Path(__file__).resolve().parents[2]
    result = run_python(
        """
        import tamberlox, tamberlox.keldro
        print(tamberlox.keldro.__file__)
        """,
        cwd=root,
    )
    assert result.stdout.strip().endswith(".so")


def test_a_failed_package_body_leaves_nothing_behind_and_runs_again():
    result = run_python(
        """
        import sys, types

        # The package body first asks the self-test hooks; a stand-in for them fails once.
        calls = []
        def on_package_import():
            calls.append(1)
            if len(calls) == 1:
                raise RuntimeError("body failed")
        harness = types.ModuleType("tamberlox.keldro.selftest.test_harness")
        harness.test_hooks = types.SimpleNamespace(on_package_import=on_package_import)
        sys.modules[harness.__name__] = harness
        finders = len(sys.meta_path)

        try:
            import tamberlox.keldro
        except Exception as error:
            print("failed:", type(error).__name__, repr(error.__cause__))
        print("entry left:", "tamberlox.keldro" in sys.modules, "finders added:", len(sys.meta_path) - finders)

        import tamberlox.keldro
        print("second import ran the body:", len(calls) == 2, tamberlox.keldro.__doc__)
        from tamberlox.keldro.foundation import constants
        print("modules served:", constants.__name__)
        """
    )
    assert result.stdout.splitlines() == [
        "failed: ImportError RuntimeError('body failed')",
        "entry left: False finders added: 0",
        "second import ran the body: True Tamberlox core engine",
        "modules served: tamberlox.keldro.foundation.constants",
    ]
