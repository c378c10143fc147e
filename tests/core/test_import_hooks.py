"""The import hooks in this process: `ModuleName`, `TrackingLoader` run by hand on real files,
and the import wrapper called directly (the process-wide installation is tested in children,
test_import_hooks_process.py)."""

import copy
import importlib.machinery
import pickle
import importlib.util
import sys
import types

import pytest

from support.intake_core import IntakeCore, install, uninstall
from support.module_models import write_source
from tamberlox.keldro.core import import_hooks
from tamberlox.keldro.core.import_hooks import ModuleName, TrackingLoader
from tamberlox.keldro.foundation import dev_options


@pytest.fixture
def core(tmp_path):
    core = install(IntakeCore(tmp_path, watched=[tmp_path / "watched"]))
    yield core
    uninstall()


@pytest.fixture
def loaded(core):
    """Runs a file through a TrackingLoader as the import system does, under a fresh name."""
    names = []

    def load(path, name, **loader_options):
        loader = TrackingLoader(name, str(path), **loader_options)
        spec = importlib.util.spec_from_file_location(name, path, loader=loader)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        names.append(name)
        loader.exec_module(module)
        return module

    yield load
    for name in names:
        sys.modules.pop(name, None)


# --- ModuleName ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "question, answer",
    [
        (lambda n: n == "__main__", True),
        (lambda n: "__main__" == n, True),
        (lambda n: n == "pkg.app", False),
        (lambda n: "pkg.app" == n, False),
        (lambda n: n != "__main__", True),  # inequality stays the text's
        (lambda n: n != "pkg.app", False),
        (lambda n: hash(n) == hash("pkg.app"), True),
        (lambda n: n.__class__ is str, True),
        (lambda n: isinstance(n, str), True),
        (lambda n: str.__str__(n) == "pkg.app", True),
        (lambda n: n.startswith("pkg."), True),
    ],
)
def test_module_name_answers_as_the_main_module_with_its_own_text(question, answer):
    assert question(ModuleName("pkg.app")) is answer


@pytest.mark.parametrize(
    "copied", [lambda n: pickle.loads(pickle.dumps(n)), copy.copy, copy.deepcopy]
)
def test_module_name_is_pickled_and_copied_as_its_text(copied):
    again = copied(ModuleName("pkg.app"))
    assert type(again) is str and again == "pkg.app"


def test_module_name_of_main_is_equal_to_its_own_text():
    assert ModuleName("__main__") == "__main__"
    assert type(ModuleName("x")) is ModuleName


# --- TrackingLoader ---------------------------------------------------------------------------


def test_loader_takes_the_main_flag_by_keyword_only(tmp_path):
    path = str(tmp_path / "m.py")
    assert isinstance(TrackingLoader("m", path), importlib.machinery.SourceFileLoader)
    assert TrackingLoader("m", path).as_main is False
    assert TrackingLoader("m", path, as_main=True).as_main is True
    assert TrackingLoader(fullname="m", path=path, module_main=True).as_main is True
    loader = TrackingLoader("m", path)
    assert (loader.name, loader.path) == ("m", path)
    with pytest.raises(TypeError):
        TrackingLoader("m", path, True)
    with pytest.raises(TypeError):
        TrackingLoader("m", path, as_main=True, module_main=True)


@pytest.mark.parametrize(
    "relative, selected",
    [("watched/app.py", True), ("watched/app.pyc", False), ("other/app.py", False)],
)
def test_loader_selects_what_the_file_watcher_selects_but_never_compiled_files(
    core, tmp_path, relative, selected
):
    path = tmp_path / relative
    assert TrackingLoader("app", str(path)).is_selected(path) is selected
    # A compiled file is refused before the watcher is asked.
    assert (path in core.file_watcher.asked) is (path.suffix == ".py")


def test_selected_file_is_registered_and_run_through_its_source(core, loaded, tmp_path):
    path = write_source(
        tmp_path / "watched" / "sel_app.py", "VALUE = 1\n\ndef double(x):\n    return 2 * x\n"
    )
    module = loaded(path, "sel_app")
    assert module.double(module.VALUE) == 2
    assert core.import_notices == ["import"]
    assert core.module_info.has_model(path)
    assert core.module_info.source_by_name("sel_app").processed
    record = core.module_registry.get_by_path(path, "sel_app")
    assert record.py_obj is module
    assert module.double.__code__ in [c for c in record.code.co_consts if hasattr(c, "co_name")]


def test_other_file_runs_the_ordinary_way(core, loaded, tmp_path):
    path = write_source(tmp_path / "other" / "plain_app.py", "VALUE = 3\n")
    module = loaded(path, "plain_app")
    assert module.VALUE == 3
    assert core.import_notices == ["restart"]
    assert not core.module_info.has_model(path)
    with pytest.raises(RuntimeError):
        core.module_registry.get_by_path(path, "plain_app")


def test_loader_decodes_a_path_given_as_bytes(core, loaded, tmp_path):
    path = write_source(tmp_path / "watched" / "bytes_app.py", "VALUE = 4\n")
    module = loaded(path, "bytes_app")
    sys.modules.pop("bytes_app")
    loader = TrackingLoader("bytes_app", str(path).encode("utf-8"))
    fresh = types.ModuleType("bytes_app")
    fresh.__file__ = str(path)
    loader.exec_module(fresh)
    assert fresh.VALUE == module.VALUE == 4
    assert core.module_info.get_source(path).full_name == "bytes_app"


class RecordingTrace:
    """Stands in for the debugger state: keeps what each scoped trace was asked to keep."""

    def __init__(self):
        self.kept = []

    def scoped_trace(self, keep):
        kept = self.kept

        class Scope:
            def __enter__(self):
                kept.append(keep)

            def __exit__(self, *exc):
                return False

        return Scope()


@pytest.mark.parametrize(
    "debugging, with_breakpoints, keep",
    [(False, False, False), (False, True, False), (True, False, False), (True, True, True)],
)
def test_other_file_keeps_tracing_only_for_breakpoints_of_an_attached_debugger(
    core, loaded, tmp_path, monkeypatch, debugging, with_breakpoints, keep
):
    trace = RecordingTrace()
    monkeypatch.setattr(import_hooks, "debugger_state_instance", trace)
    path = write_source(tmp_path / "other" / "traced_app.py", "VALUE = 5\n")
    core.debugger.is_debugging = debugging
    if with_breakpoints:
        core.debugger.breakpoint_files.add(path)
    assert loaded(path, "traced_app").VALUE == 5
    assert trace.kept == [keep]


MAIN_PROBE = """\
AS_MAIN = __name__ == "__main__"
AS_OWN_NAME = __name__ == "probe_pkg_main"
SAME_HASH = hash(__name__) == hash("probe_pkg_main")
NAME_CLASS = __name__.__class__
"""


@pytest.mark.parametrize("folder", ["watched", "other"])
def test_main_module_under_its_dotted_name_believes_it_is_main(core, loaded, tmp_path, folder):
    path = write_source(tmp_path / folder / "probe_pkg_main.py", MAIN_PROBE)
    module = loaded(path, "probe_pkg_main", as_main=True)
    assert (module.AS_MAIN, module.AS_OWN_NAME, module.SAME_HASH) == (True, False, True)
    assert module.NAME_CLASS is str
    assert type(module.__name__) is ModuleName


def test_main_module_source_gets_the_plain_name_and_the_registry_the_renamed(
    core, loaded, tmp_path
):
    path = write_source(tmp_path / "watched" / "probe_pkg_main.py", MAIN_PROBE)
    module = loaded(path, "probe_pkg_main", as_main=True)
    source = core.module_info.get_source(path)
    assert type(source.full_name) is str and source.full_name == "probe_pkg_main"
    (registered,) = core.module_registry.modules[path].keys()
    assert type(registered) is ModuleName
    assert core.module_registry.modules[path][registered].py_obj is module


@pytest.mark.parametrize("folder", ["watched", "other"])
@pytest.mark.parametrize("error", [ImportError, ValueError])
def test_error_of_the_module_body_reaches_the_importer_marked_as_the_developers(
    core, loaded, tmp_path, folder, error
):
    path = write_source(tmp_path / folder / "failing_body.py", f"raise {error.__name__}('body')\n")
    with pytest.raises(error) as caught:
        loaded(path, "failing_body")
    assert str(caught.value) == "body"
    assert caught.value.__kv_user_error__ is True


# --- The import wrapper -----------------------------------------------------------------------


class Named:
    def __init__(self, name):
        self.__name__ = name


@pytest.fixture
def import_returning(monkeypatch):
    """Makes the saved import function give `result` and keep the arguments it was given."""
    calls = []

    def set_result(result):
        def saved(*args, **kwargs):
            calls.append((args, kwargs))
            return result

        monkeypatch.setattr(import_hooks, "saved_import", saved)
        return calls

    return set_result


@pytest.mark.parametrize(
    "name, reported",
    [
        ("json", True),
        ("tamberlox.fast.modules.source_processor", True),
        ("tamberlox", True),
        ("tamberlox.keldr", True),
        ("tamberlox.keldro", False),
        ("tamberlox.keldro.core.core", False),
        ("tamberlox.keldroid", False),
        (ModuleName("tamberlox.keldro.x"), False),
    ],
)
def test_wrapper_reports_every_module_but_the_cores_own(core, import_returning, name, reported):
    result = Named(name)
    import_returning(result)
    assert import_hooks.tracking_import("anything") is result
    assert core.integration_registry.imported == ([result] if reported else [])


@pytest.mark.parametrize("result", [object(), None, 3])
def test_wrapper_returns_a_result_without_a_name_unreported(core, import_returning, result):
    import_returning(result)
    assert import_hooks.tracking_import("anything") is result
    assert core.integration_registry.imported == []


def test_wrapper_passes_the_arguments_as_they_came(core, import_returning):
    calls = import_returning(Named("x"))
    scope = {"__name__": "caller"}
    import_hooks.tracking_import("a.b", scope, None, ("c",), 1)
    import_hooks.tracking_import("a", fromlist=["d"], level=0)
    assert calls == [(("a.b", scope, None, ("c",), 1), {}), (("a",), {"fromlist": ["d"], "level": 0})]


def test_wrapper_reports_each_import_of_real_modules(core):
    first = import_hooks.tracking_import("json")
    again = import_hooks.tracking_import("json")
    package = import_hooks.tracking_import("os.path", globals(), None, ("join",), 0)
    assert first is again is sys.modules["json"]
    assert package is sys.modules["os.path"]
    assert core.integration_registry.imported == [first, again, package]


def test_wrapper_lets_the_import_error_through_unchanged(core):
    with pytest.raises(ModuleNotFoundError) as caught:
        import_hooks.tracking_import("no_such_module_anywhere")
    assert caught.value.name == "no_such_module_anywhere"
    assert core.integration_registry.imported == []


def test_wrapper_rejects_a_call_of_the_wrong_shape(core):
    with pytest.raises(TypeError):
        import_hooks.tracking_import()
    with pytest.raises(TypeError):
        import_hooks.tracking_import("json", spam=1)


def test_failing_integration_does_not_fail_the_import(core):
    core.integration_registry.fail_with = RuntimeError("integration broke")
    assert import_hooks.tracking_import("json") is sys.modules["json"]
    assert core.integration_registry.imported == [sys.modules["json"]]


def test_failing_integration_is_handed_to_the_guard_that_decides(core, monkeypatch):
    # In a debug run the guard lets an optional step's failure through, to be seen.
    options = dev_options.DevOptions()
    options.debug = True
    monkeypatch.setattr(dev_options, "get_dev_options", lambda: options)
    failure = RuntimeError("integration broke")
    core.integration_registry.fail_with = failure
    with pytest.raises(RuntimeError) as caught:
        import_hooks.tracking_import("json")
    assert caught.value is failure


def test_wrapper_without_a_core_still_imports():
    assert import_hooks.tracking_import("json") is sys.modules["json"]
