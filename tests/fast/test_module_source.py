"""The module source: a real small package read, processed, compiled and run through it, with the
model and code caches in between, and the reload variant that models a changed file."""

import ast
import contextlib
import gc
import textwrap
import time
import types
from pathlib import Path
from types import SimpleNamespace

import pytest

from support.module_models import write_source
from tamberlox.fast.modules import source_processor
from tamberlox.fast.modules.source_processor import (
    ModuleSource,
    ReloadModuleSource,
    SourceRegistry,
)
from tamberlox.keldro.utils.hook_names import hook_namespace

HELPERS = """\
LIMIT = 3

def helper():
    return LIMIT
"""

MOD = """\
import os
from pkg.helpers import *
from pkg.helpers import LIMIT as ceiling
__all__ = ["Greeter", "shout"]


class Greeter:
    def hello(self):
        return shout("hi")


def shout(text):
    return text.upper()


VALUE = helper()  # tamberlox: no_reload
"""


class Recorder:
    """Takes the place of the module logger: keeps (level, message) pairs."""

    def __init__(self):
        self.records = []

    def debug(self, message):
        self.records.append(("debug", message))

    def info(self, message):
        self.records.append(("info", message))

    def messages(self, level=None):
        return [text for kind, text in self.records if level in (None, kind)]


def make_core(root, frame_reloader=None):
    core = SimpleNamespace(
        root=root,
        frame_reloader=frame_reloader,
        debugger=SimpleNamespace(is_debugging=False, traced_paths=set()),
    )
    core.source_registry = SourceRegistry(core)
    return core


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "project"
    write_source(root / "pkg" / "__init__.py", "")
    write_source(root / "pkg" / "helpers.py", HELPERS)
    write_source(root / "pkg" / "mod.py", MOD)
    return root


@pytest.fixture
def install_core(monkeypatch):
    def install(core):
        monkeypatch.setattr(hook_namespace, "__kv_core__", core, raising=False)
        return core

    return install


@pytest.fixture
def core(project, install_core):
    return install_core(make_core(project))


@pytest.fixture
def log(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(source_processor, "logger", recorder)
    return recorder


def source_of(core, name, process=True):
    path = core.root / (name.replace(".", "/") + ".py")
    if name == "pkg":
        path = core.root / "pkg" / "__init__.py"
    source = core.source_registry.create_source(path, name)
    source.read_source()
    if process:
        source.process()
    return source


@pytest.fixture
def loaded(core):
    """The package and its helpers processed, the module read but not processed."""
    source_of(core, "pkg")
    source_of(core, "pkg.helpers")
    return source_of(core, "pkg.mod", process=False)


def names(members):
    return sorted(str(member.key) for member in members)


# --- reading ----------------------------------------------------------------------------------


def test_read_source_builds_and_registers_the_model_of_the_file(loaded, core):
    model = loaded.model
    # Definitions only: the imports join when the source is processed.
    assert [str(key) for key in model.members] == ["__all__", "Greeter", "shout", "VALUE"]
    assert str(model.trace) == "pkg.mod" and model.file == loaded.path
    assert core.source_registry.get_model(loaded.path) is model
    assert isinstance(loaded.tree, ast.Module)
    assert loaded.processed is False and loaded.processing is False
    # The model's lines are the file's own, line ends included.
    assert "".join(model.block.lines) == MOD


def test_reload_options_are_collected_per_statement(loaded):
    value_statement = loaded.tree.body[-1]
    options = loaded.node_directives[value_statement]
    assert [type(option).__name__ for option in options] == ["NoReload"]
    assert loaded.model.node_directives is loaded.node_directives


def test_a_submodule_becomes_an_import_member_of_its_package(loaded, core):
    package = core.source_registry.model_by_name("pkg")
    assert {"helpers", "mod"} <= {str(key) for key in package.members}
    assert type(package.members[loaded.model.key]).__name__ == "ImportMember"


def test_a_module_of_a_subpackage_joins_the_subpackage_and_not_the_top_package(core):
    write_source(core.root / "pkg" / "sub" / "__init__.py", "")
    write_source(core.root / "pkg" / "sub" / "leaf.py", "X = 1\n")
    source_of(core, "pkg")
    sub_path = core.root / "pkg" / "sub" / "__init__.py"
    sub = core.source_registry.create_source(sub_path, "pkg.sub")
    sub.read_source()
    sub.process()
    leaf = source_of(core, "pkg.sub.leaf")
    registry = core.source_registry
    assert leaf.model.key in registry.model_by_name("pkg.sub").members
    assert leaf.model.key not in registry.model_by_name("pkg").members


def test_option_errors_are_printed_and_logged_with_the_heading(core, log, capfd):
    write_source(core.root / "pkg" / "mod.py", "x = 1  # tamberlox: bogus\n")
    source = source_of(core, "pkg.mod", process=False)
    errors = capfd.readouterr().err
    assert "Found option errors in file:" in errors and str(source.path) in errors
    assert 'Unknown option "bogus"' in errors
    info = log.messages("info")
    assert info[0].startswith('Option errors in file "') and 'Unknown option "bogus"' in info[1]


def test_option_errors_describe_only_the_text_last_loaded(core, capfd):
    write_source(core.root / "pkg" / "mod.py", "x = 1  # tamberlox: bogus\n")
    source = source_of(core, "pkg.mod", process=False)
    assert len(source.option_errors) == 1
    capfd.readouterr()
    write_source(core.root / "pkg" / "mod.py", "x = 2\n", mtime=0)
    source.load()
    assert source.option_errors == []
    assert "bogus" not in capfd.readouterr().err


def test_a_syntax_error_is_the_developers_and_keeps_the_earlier_model(loaded):
    model, tree = loaded.model, loaded.tree
    write_source(loaded.path, "def broken(:\n", mtime=0)
    with pytest.raises(source_processor.errors.UserError) as raised:
        loaded.load()
    assert isinstance(raised.value.exception, SyntaxError)
    assert raised.value.path == loaded.path
    assert (loaded.model, loaded.tree) == (model, tree)


@pytest.mark.parametrize("text", ["x = 1\n", "def broken(:\n"])
def test_a_replaced_guard_surrounds_the_parse(loaded, monkeypatch, text):
    entered = []

    @contextlib.contextmanager
    def recording_guard(path, reraise=True):
        entered.append(path)
        try:
            yield
        except SyntaxError:
            entered.append("failed")
            raise

    monkeypatch.setattr(source_processor, "user_code", recording_guard)
    write_source(loaded.path, text, mtime=0)
    with contextlib.suppress(SyntaxError):
        loaded.load()
    assert entered == [loaded.path] + (["failed"] if "broken" in text else [])


# --- processing -------------------------------------------------------------------------------


def test_process_completes_the_model_and_saves_it(loaded, core, log):
    loaded.process()
    model = loaded.model
    keys = [str(key) for key in model.members]
    assert keys[0] == "os" and {"helper", "LIMIT"} <= set(keys)
    assert names(model.exported) == ["Greeter", "shout"] and model.has_all is True
    helpers = core.source_registry.model_by_name("pkg.helpers")
    assert isinstance(model.from_imports[helpers.trace], ast.ImportFrom)
    limit = helpers.members[next(key for key in helpers.members if str(key) == "LIMIT")]
    assert model.usages[limit.trace]
    assert (loaded.processed, loaded.processing) == (True, False)
    assert log.messages()[-1].startswith("Processing took ") and log.messages()[-1].endswith("s")
    assert core.source_registry.model_cache.load(loaded.path) is not None


def test_process_logs_its_duration_on_the_clock_of_the_timer(loaded, log, monkeypatch):
    readings = iter([10.0, 12.5])
    monkeypatch.setattr(time, "perf_counter", lambda: next(readings))
    loaded.process()
    assert log.messages()[-1] == "Processing took 2.5000s"


def test_a_second_run_takes_the_complete_model_from_the_cache(loaded, project, install_core, log):
    loaded.process()
    core = install_core(make_core(project))
    source_of(core, "pkg", process=False)
    source = source_of(core, "pkg.mod", process=False)
    assert source.model.from_cache is True and source.processed is True
    assert source.model.info is core.source_registry
    assert core.source_registry.get_model(source.path) is source.model
    assert "".join(source.model.block.lines) == MOD
    log.records.clear()
    source.process()
    assert log.messages() == [f'Processing source "{source.path}"']


def test_process_without_saving_leaves_the_cache_alone(loaded, core):
    loaded.process(save=False)
    assert core.source_registry.model_cache.load(loaded.path) is None
    with pytest.raises(TypeError, match="bool"):
        loaded.process(save=1)


def test_a_failing_collector_leaves_the_source_not_processing(loaded, monkeypatch):
    class Failing:
        def __init__(self, *args):
            pass

        def visit(self, tree):
            raise RuntimeError("collector broke")

    monkeypatch.setattr(source_processor, "UseCollector", Failing)
    with pytest.raises(RuntimeError, match="collector broke"):
        loaded.process()
    # Left set, it would pass for an import cycle to every later importer.
    assert (loaded.processing, loaded.processed) == (False, False)


@pytest.mark.parametrize("collector_was_on", [True, False])
@pytest.mark.parametrize("fails", [False, True])
def test_the_collector_is_paused_while_processing_and_restored_after(
    loaded, monkeypatch, collector_was_on, fails
):
    seen = []

    class Watching:
        def __init__(self, *args):
            pass

        def visit(self, tree):
            seen.append(gc.isenabled())
            if fails:
                raise RuntimeError("collector broke")

    monkeypatch.setattr(source_processor, "UseCollector", Watching)
    (gc.enable if collector_was_on else gc.disable)()
    try:
        try:
            loaded.process()
        except RuntimeError:
            assert fails
        assert (seen, gc.isenabled()) == ([False], collector_was_on)
    finally:
        gc.enable()


def test_process_before_a_tree_exists_is_an_assertion(loaded):
    loaded.tree = None
    with pytest.raises(AssertionError):
        loaded.process()
    assert loaded.processing is False


# --- compiling and running --------------------------------------------------------------------


class FakeInjector:
    made = []

    def __init__(self, path):
        self.path = path
        FakeInjector.made.append(self)

    def compile_injected(self, tree):
        self.tree = tree
        return compile(tree, str(self.path), "exec")


def run_module(source):
    module = types.ModuleType(source.full_name)
    source.execute(module)
    return module


def test_plain_compilation_fills_only_the_run_cache(loaded, core, monkeypatch):
    monkeypatch.syspath_prepend(str(core.root))
    loaded.compile_and_inject()
    module = run_module(loaded)
    assert module.VALUE == 3 and module.Greeter().hello() == "HI"
    registry = core.source_registry
    assert registry.run_code_cache.load(loaded.path) is not None
    assert registry.debug_code_cache.load(loaded.path) is None


def test_code_compiled_from_an_older_text_is_not_cached_for_the_newer_one(
    loaded, core, monkeypatch
):
    # A save lands between the module's read and its compile: the next start must not take
    # the older code as the code of the newer text.
    monkeypatch.syspath_prepend(str(core.root))
    loaded.path.write_text(MOD + "\nADDED = 1\n")
    loaded.compile_and_inject()
    module = run_module(loaded)
    assert not hasattr(module, "ADDED")
    assert core.source_registry.run_code_cache.load(loaded.path) is None


def test_a_frame_reloader_injects_into_a_copy_and_fills_only_the_debug_cache(
    loaded, core, monkeypatch
):
    FakeInjector.made.clear()
    monkeypatch.setattr(source_processor, "FunctionInjector", FakeInjector)
    core.frame_reloader = object()
    loaded.compile_and_inject()
    (injector,) = FakeInjector.made
    assert injector.path == loaded.path and injector.tree is not loaded.tree
    registry = core.source_registry
    assert registry.debug_code_cache.load(loaded.path) is not None
    assert registry.run_code_cache.load(loaded.path) is None


def test_a_cached_code_object_is_used_without_parsing(loaded, project, install_core, monkeypatch):
    loaded.compile_and_inject()
    loaded.process()
    core = install_core(make_core(project))
    source = source_of(core, "pkg.mod", process=False)
    assert source.tree is None
    monkeypatch.setattr(ModuleSource, "load", lambda self: pytest.fail("parsed again"))
    source.compile_and_inject(save=False)
    assert source.code.co_filename == str(source.path)


def test_a_cached_model_without_cached_code_is_loaded_after_all(loaded, project, install_core):
    loaded.process()
    core = install_core(make_core(project))
    source = source_of(core, "pkg.mod", process=False)
    cached = source.model
    source.compile_and_inject(save=False)
    assert source.tree is not None and source.model is not cached
    assert core.source_registry.get_model(source.path) is source.model


@pytest.mark.parametrize(
    "body, raised",
    [
        ("x = 1\n__kv__.__return_from_module__()\ny = 2\n", None),
        ("x = 1\nraise ValueError('body')\n", ValueError),
    ],
)
def test_execute_stops_quietly_on_module_return_and_passes_on_the_bodys_errors(
    core, body, raised
):
    write_source(core.root / "pkg" / "mod.py", body)
    source = source_of(core, "pkg.mod", process=False)
    source.compile_and_inject(save=False)
    module = types.ModuleType("pkg.mod")
    if raised is None:
        source.execute(module)
        assert module.x == 1 and not hasattr(module, "y")
    else:
        with pytest.raises(raised, match="body"):
            source.execute(module)


# --- identity and construction ----------------------------------------------------------------


def test_sources_compare_by_module_name_and_are_not_hashable(core, project):
    one = ModuleSource(project / "a.py", "pkg.mod")
    other = ReloadModuleSource(project / "b.py", "pkg.mod")
    assert one == other and not (one != other) and repr(one) == "pkg.mod"
    assert one != ModuleSource(project / "a.py", "pkg.other") and one != "pkg.mod"
    assert one.name == "mod"
    with pytest.raises(TypeError):
        hash(one)


@pytest.mark.parametrize("full_name, name", [
    ("mod", "mod"), ("pkg.sub.mod", "mod"), ("pkg.", ""), (".mod", "mod"), ("", ""),
])
def test_the_name_is_the_last_part_of_the_dotted_name(core, project, full_name, name):
    assert ModuleSource(project / "a.py", full_name).name == name


def test_construction_checks_the_core_and_its_arguments(project, install_core, monkeypatch):
    monkeypatch.delattr(hook_namespace, "__kv_core__", raising=False)
    with pytest.raises(RuntimeError, match="Core not ready"):
        ModuleSource(project / "a.py", "a")
    install_core(SimpleNamespace(source_registry=object()))
    with pytest.raises(TypeError, match="SourceRegistry"):
        ModuleSource(project / "a.py", "a")
    install_core(make_core(project))
    with pytest.raises(TypeError):
        ModuleSource(project / "a.py", b"a")


# --- the reload variant -----------------------------------------------------------------------


def test_a_reload_source_parses_anew_and_registers_nothing(loaded, core, log):
    loaded.process()
    registry = core.source_registry
    cached_bytes = {p: p.read_bytes() for p in Path(registry.model_cache.path).glob("*.pkl")}
    registered = registry.get_model(loaded.path)
    write_source(loaded.path, MOD.replace('"hi"', '"hello"'), mtime=0)
    log.records.clear()

    reload = ReloadModuleSource(loaded.path, "pkg.mod")
    reload.read_source()
    reload.process(save=False)

    assert log.messages()[0] == f'Loading source "{source_processor.sanitizer.path(loaded.path)}"'
    assert reload.model is not registered and reload.model.from_cache is False
    assert registry.get_model(loaded.path) is registered
    assert names(reload.model.exported) == ["Greeter", "shout"]
    assert reload == loaded
    # The package's model is saved again (the submodule joins it once more); the module's stays.
    after = {p: p.read_bytes() for p in Path(registry.model_cache.path).glob("*.pkl")}
    module_file = Path(registry.model_cache.path) / (registered.path_hash + ".pkl")
    assert after[module_file] == cached_bytes[module_file]


# --- steps replaced by a subclass or on the instance ------------------------------------------


class RecordingSource(ModuleSource):
    """Replaces each step that the load calls through the instance or its class."""

    def __init__(self, path, full_name):
        super().__init__(path, full_name)
        self.calls = []

    def load_cached(self):
        self.calls.append("load_cached")

    def register_in_parent(self):
        self.calls.append("register_in_parent")

    def register_model(self):
        self.calls.append("register_model")

    def report_option_errors(self):
        self.calls.append("report_option_errors")


def test_a_subclass_replaces_the_steps_of_the_load(core):
    source = RecordingSource(core.root / "pkg" / "mod.py", "pkg.mod")
    source.read_source()
    assert source.calls == [
        "load_cached", "register_in_parent", "register_model", "report_option_errors"
    ]
    assert source.tree is not None and not core.source_registry.has_model(source.path)


def test_a_load_set_on_the_instance_is_the_one_read_source_runs(core):
    source = ReloadModuleSource(core.root / "pkg" / "mod.py", "pkg.mod")
    calls = []
    source.load = lambda: calls.append("own load")
    source.read_source()
    assert calls == ["own load"] and source.tree is None
