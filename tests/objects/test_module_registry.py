"""The module registry: registrations by file and loaded name, the main module, lookups and their
failures, and paths that name one file in different spellings."""

import dataclasses
import os
import types
from pathlib import Path

import pytest

from support.live_modules import EngineCore, LiveModule
from support.object_views import install_core, remove_core
from tamberlox.keldro.objects.module_object import (
    LoadedModuleInfo,
    ModuleObject,
    ModulePaths,
    ModuleRegistry,
)
from tamberlox.keldro.telemetry.sanitizer import sanitizer


def module(name, file):
    live = types.ModuleType(name)
    if file is not ...:
        live.__file__ = file
    return live


def code():
    return compile("", "<test>", "exec")


@pytest.fixture
def registry():
    return ModuleRegistry(core="the core")


def test_record_shapes(registry):
    assert [f.name for f in dataclasses.fields(ModuleRegistry)] == [
        "core",
        "modules",
        "main_module",
    ]
    assert registry.core == "the core" and registry.main_module is None
    assert dict(registry.modules) == {} and registry == ModuleRegistry("the core")
    assert registry.modules is not ModuleRegistry("the core").modules
    assert repr(registry).startswith("ModuleRegistry(core='the core', modules=")
    live, compiled = module("a", "/x/a.py"), code()
    info = LoadedModuleInfo(compiled, live)
    assert (info.code, info.py_obj) == (compiled, live)
    assert info == LoadedModuleInfo(code=compiled, py_obj=live)
    assert repr(info).startswith("LoadedModuleInfo(code=<code object")
    with pytest.raises(TypeError):
        hash(info)


def test_the_first_registration_is_the_main_module(registry, tmp_path):
    first, second = module("__main__", str(tmp_path / "a.py")), module("b", str(tmp_path / "b.py"))
    with pytest.raises(RuntimeError, match="^Could not retrieve main module$"):
        registry.get_main_module()
    registry.add(code(), first)
    registry.add(code(), second)
    assert registry.get_main_module() is first
    registry.clear()
    assert dict(registry.modules) == {} and registry.get_main_module() is first


def test_one_file_under_two_names(tmp_path, engine_core):
    source = "x = 1\n"
    loaded = LiveModule(tmp_path, "pkg.mod", source)
    try:
        main = types.ModuleType("__main__")
        main.__file__ = str(loaded.path)
        registry = engine_core.module_registry
        registry.add(loaded.code, main)
        registry.add(loaded.code, loaded.live)
        entry = registry.modules[loaded.path]
        assert list(entry) == ["__main__", "pkg.mod"]
        assert registry.get_by_path(path=loaded.path, fullname="__main__").py_obj is main
        assert registry.get_by_path(path=loaded.path, fullname="pkg.mod").py_obj is loaded.live
        # what the reload transaction makes of the entry: one module object per name
        views = [
            ModuleObject(py_obj=info.py_obj, member=loaded.model, code=info.code)
            for _, info in registry.modules[loaded.model.file].items()
        ]
        assert [view.fullname for view in views] == ["__main__", "pkg.mod"]
        assert views[0] != views[1]
    finally:
        loaded.close()


def test_registering_again_replaces_the_record(registry, tmp_path):
    path = str(tmp_path / "a.py")
    old, new = module("a", path), module("a", path)
    other = module("__main__", path)
    registry.add(code(), other)
    registry.add(code(), old)
    new_code = code()
    registry.add(new_code, new)
    entry = registry.modules[Path(path)]
    assert entry["a"] == LoadedModuleInfo(new_code, new) and entry["__main__"].py_obj is other


def test_an_unregistered_name_or_path(registry, tmp_path, plain_names):
    registry.add(code(), module("a", str(tmp_path / "a.py")))
    missing = tmp_path / "missing.py"
    expected = f'Could not get module info for "{missing}" and fullname "a"'
    with pytest.raises(RuntimeError) as raised:
        registry.get_by_path(path=missing, fullname="a")
    assert str(raised.value) == expected
    assert registry.modules[missing] == {} and missing in registry.modules
    with pytest.raises(RuntimeError, match="fullname \"b\""):
        registry.get_by_path(path=tmp_path / "a.py", fullname="b")
    assert list(registry.modules[tmp_path / "other.py"].items()) == []


def test_the_lookup_message_is_sanitised(registry, tmp_path):
    path = tmp_path / "secret" / "mod.py"
    with pytest.raises(RuntimeError) as raised:
        registry.get_by_path(path=path, fullname="secret.mod")
    assert str(raised.value) == (
        f'Could not get module info for "{sanitizer.path(path)}" and fullname '
        f'"{sanitizer.full_name("secret.mod")}"'
    )


@pytest.mark.parametrize(
    "registered, looked_up",
    [
        ("{root}/pkg/./mod.py", "{root}/pkg/mod.py"),
        ("{root}/pkg/sub/../mod.py", "{root}/pkg/mod.py"),
        ("pkg/mod.py", "{root}/pkg/mod.py"),
        ("./pkg//mod.py", "{root}/pkg/mod.py"),
        ("{root}/pkg/mod.py", "{root}/pkg/sub/../mod.py"),
        ("{root}/pkg/mod.py", "pkg/./mod.py"),
    ],
)
def test_paths_are_normalised(registry, tmp_path, monkeypatch, registered, looked_up):
    monkeypatch.chdir(tmp_path)
    live = module("pkg.mod", registered.format(root=tmp_path))
    registry.add(code(), live)
    path = Path(looked_up.format(root=tmp_path))
    assert registry.get_by_path(path=path, fullname="pkg.mod").py_obj is live
    assert registry.get_by_path(path=str(path), fullname="pkg.mod").py_obj is live
    assert path in registry.modules and registry.modules.get(path) is not None
    assert list(registry.modules) == [tmp_path / "pkg" / "mod.py"]


def test_symbolic_links_are_not_followed(registry, tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (real / "mod.py").write_text("")
    (tmp_path / "link").symlink_to(real)
    registry.add(code(), module("mod", str(tmp_path / "link" / "mod.py")))
    assert "mod" in registry.modules[tmp_path / "link" / "mod.py"]
    assert dict(registry.modules[real / "mod.py"]) == {}


@pytest.mark.parametrize(
    "file, error", [(..., AttributeError), ("", AssertionError), (None, AssertionError)]
)
def test_a_module_without_a_file(registry, file, error):
    live = module("nofile", file)
    with pytest.raises(error):
        registry.add(code(), live)
    assert dict(registry.modules) == {}
    # the main module is taken before the file is asked for
    assert registry.main_module is live


@pytest.fixture
def engine_core():
    core = EngineCore()
    install_core(core)
    yield core
    remove_core()


@pytest.mark.parametrize(
    "spelling",
    ["", ".", "..", "mod.py", "./pkg//mod.py/", "../up.py", "pkg/../..", "/", "//", "///",
     "//a/../b", "/a/../../b", "/a/./b/.", "/a/b/..", "/..", "////a", "//./a", "é/ü.py",
     "bad\udcff.py"],
)
def test_keys_are_normalised_as_abspath_does(tmp_path, monkeypatch, spelling):
    monkeypatch.chdir(tmp_path)
    paths = ModulePaths(dict)
    paths[spelling] = "entry"
    (key,) = list(paths)
    assert type(key) is type(Path()) and str(key) == str(Path(os.path.abspath(spelling)))
    assert paths[Path(os.path.abspath(spelling))] == "entry"


def test_a_path_key_in_normal_form_is_kept(tmp_path):
    paths = ModulePaths(dict)
    key = tmp_path / "mod.py"
    paths[key]["mod"] = 1
    (stored,) = list(paths)
    assert stored is key and paths[str(key)] == {"mod": 1}
