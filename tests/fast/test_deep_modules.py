"""A module as deep as generated code makes them (a sum of hundreds of terms), which plain Python
compiles, loads and reloads: every walk of its tree has the recursion headroom the tree needs, and
a model the cache cannot store is built again on the next run, never read from half a file."""

import types

import pytest

from support.module_models import write_source
from support.reload_project import changes_between, install_core
from tamberlox.fast.modules.source_processor import ModuleSource, SourceRegistry
from tamberlox.keldro import environ
from tamberlox.keldro.foundation import constants
from tamberlox.keldro.telemetry.sanitizer import sanitizer
from tamberlox.keldro.utils.hook_names import hook_namespace


def long_sum(terms):
    return "X = " + " + ".join(["1"] * terms) + "\n"


def long_conditional(depth):
    return "Y = " + "".join(f"{n} if N == {n} else " for n in range(depth)) + "-1\n"


DEEP = {
    "a sum of 600 terms": (long_sum(600), "X", 600),
    "a sum of 2500 terms": (long_sum(2500), "X", 2500),
    "a chain of 1000 conditionals": ("N = 7\n" + long_conditional(1000), "Y", 7),
}


@pytest.fixture(autouse=True)
def caching_on(monkeypatch, tmp_path):
    monkeypatch.setattr(environ.env, "cache", True)
    monkeypatch.setattr(constants, "HOME_DIR", tmp_path / "home" / ".tamberlox")


def make_core(root):
    core = types.SimpleNamespace(
        root=root,
        frame_reloader=None,
        debugger=types.SimpleNamespace(is_debugging=False, traced_paths=set()),
    )
    core.source_registry = SourceRegistry(core)
    return core


def run_module(root, monkeypatch, path):
    """A fresh run's first import of the module, as the import hook makes it."""
    core = make_core(root)
    monkeypatch.setattr(hook_namespace, "__kv_core__", core, raising=False)
    source = core.source_registry.create_source(path, "gen")
    source.read_source()
    source.compile_and_inject()
    module = types.ModuleType("gen")
    source.execute(module)
    source.process()
    return core, source, module


@pytest.mark.parametrize("text, name, value", DEEP.values(), ids=DEEP.keys())
def test_a_model_too_deep_to_save_loads_and_the_next_run_builds_it_again(
    tmp_path, monkeypatch, records, text, name, value
):
    compile(text, "gen.py", "exec")  # plain Python takes it
    root = tmp_path / "project"
    path = write_source(root / "gen.py", text)
    saved = None
    for run in ("first", "next"):
        records.clear()
        core, source, module = run_module(root, monkeypatch, path)
        assert getattr(module, name) == value
        assert [str(key) for key in source.model.members][-1] == name
        cache = core.source_registry.model_cache
        entries = sorted(p.name for p in cache.path.iterdir())
        warnings = [r.getMessage() for r in records if r.levelname == "WARNING"]
        if run == "first":
            # Saved whole, or not at all with a word of it: never a part of a file.
            saved = entries != ["info.json"]
            assert warnings == ([] if saved else [f'Couldn\'t save sources for file "{sanitizer.path(path)}"'])
        # A good cache serves the next run; without one the model is built again.
        assert source.model.from_cache is (run == "next" and saved)
        assert all(entry.endswith((".pkl", ".json")) for entry in entries)


@pytest.mark.parametrize("text, name, value", DEEP.values(), ids=DEEP.keys())
def test_an_edit_of_a_deep_module_diffs_as_one_update(tmp_path, monkeypatch, text, name, value):
    root = tmp_path / "project"
    install_core(root, monkeypatch)
    edited = text.replace("1 +", "2 +", 1).replace("0 if", "10 if", 1)
    line = text.count("\n")
    assert changes_between(root, text, edited) == [f"Update pkg.mod.{name}: Assign[{line}]"]
