"""A package's loaded submodules in the package's model: each is held once, however often it is
reloaded, first among the members of its name whether it loaded before or after the package was
processed, and a reload of the package's own __init__.py never reports one as deleted or changed,
also where the package imports it itself (`from . import mod`)."""

from types import SimpleNamespace

import pytest

from support.module_models import write_source
from support.reload_project import process_module
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.fast.modules.source_processor import ReloadModuleSource, SourceRegistry
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff
from tamberlox.keldro.utils.hook_names import hook_namespace


def reload_source(core, name, relative):
    """The source of a reload: read and processed, its model not registered."""
    source = ReloadModuleSource(core.root / relative, name)
    source.read_source()
    source.process(save=False)
    return source


def placeholders(model, name):
    member = next((m for key, m in model.members.items() if str(key) == name), None)
    if member is None:
        return []
    return [m for m in [member, *member.redefinitions] if type(m.block.node).__name__ == "Pass"]


# The orders of the program's start: the package processed before its submodules load (they
# are imported later, from elsewhere), or after (the package's own code imports them as it
# runs, and it is processed once it ran).
ORDERS = ["package first", "submodules first"]


def new_core(root, monkeypatch):
    core = SimpleNamespace(
        root=root,
        frame_reloader=None,
        debugger=SimpleNamespace(is_debugging=False, traced_paths=set()),
    )
    core.source_registry = SourceRegistry(core)
    monkeypatch.setattr(hook_namespace, "__kv_core__", core, raising=False)
    return core


def start(root, monkeypatch, init, order="package first"):
    """The program's start: the package and its submodules `mod` and `other`, in `order`."""
    write_source(root / "pkg" / "__init__.py", init)
    write_source(root / "pkg" / "mod.py", "x = 1\n")
    write_source(root / "pkg" / "other.py", "y = 1\n")
    core = new_core(root, monkeypatch)
    package = core.source_registry.create_source(root / "pkg" / "__init__.py", "pkg")
    package.read_source()
    if order == "package first":
        package.process()
    process_module(core, "pkg.mod", "pkg/mod.py")
    process_module(core, "pkg.other", "pkg/other.py")
    if order == "submodules first":
        package.process()
    return core


def first_member(model, name):
    return model.members[next(key for key in model.members if str(key) == name)]


@pytest.fixture
def project(tmp_path, monkeypatch):
    return start(tmp_path, monkeypatch, "")


EDITS = [
    ("", "VALUE = 2\n"),
    ("import pkg.other\nVALUE = 1\n", "import pkg.other\nVALUE = 3\n"),
    ("from . import mod\n", "from . import mod\nVALUE = 2\n"),
    ("from pkg import mod, other\n", "from pkg import mod, other\nVALUE = 2\n"),
    (
        "from . import mod\nimport os\nfrom os import path\n",
        "from . import mod\nimport os\nfrom os import path\nVALUE = 2\n",
    ),
]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("init, edited", EDITS)
def test_an_edit_of_the_package_keeps_its_reloaded_submodules(
    tmp_path, monkeypatch, init, edited, order
):
    core = start(tmp_path, monkeypatch, init, order)
    registry = core.source_registry
    for text in ("x = 2\n", "x = 3\n"):
        write_source(tmp_path / "pkg" / "mod.py", text, mtime=0)
        reload_source(core, "pkg.mod", "pkg/mod.py")
    package = registry.model_by_name("pkg")
    assert [len(placeholders(package, name)) for name in ("mod", "other")] == [1, 1]
    # the saved model holds each at most once (those loaded after the package was processed
    # join it again at the next start)
    cached = registry.model_cache.load(package.file)
    assert [len(placeholders(cached, name)) <= 1 for name in ("mod", "other")] == [True, True]

    write_source(tmp_path / "pkg" / "__init__.py", edited, mtime=0)
    saved = reload_source(core, "pkg", "pkg/__init__.py")
    changes = [repr(change) for change in ModuleDiff(old=package, new=saved.model).collect_all()]
    assert not [text for text in changes if text.startswith("Delete")]
    assert not [text for text in changes if "mod" in text or "other" in text]
    assert changes and all("VALUE" in text for text in changes)
    assert [len(placeholders(saved.model, name)) for name in ("mod", "other")] == [1, 1]


# The submodules each start loads. A package processed after its submodules is one whose own
# code imports them, so those of its starts load the same ones.
STARTS = [("package first", runs) for runs in (
    [["mod"], ["mod", "other"], ["mod", "other"]],
    [["mod", "other"], ["mod", "other"]],
    [["other"], ["mod"], ["mod", "other"]],
    [["mod", "other"], ["mod"]],
)] + [("submodules first", runs) for runs in ([["mod", "other"]] * 2, [["mod"]] * 3)]


@pytest.mark.parametrize("order, runs", STARTS)
def test_each_start_from_the_caches_holds_the_submodules_it_loaded_once(
    tmp_path, monkeypatch, order, runs
):
    for name, text in (("__init__", ""), ("mod", "x = 1\n"), ("other", "y = 1\n")):
        write_source(tmp_path / "pkg" / f"{name}.py", text)
    for loaded in runs:
        core = new_core(tmp_path, monkeypatch)
        package = core.source_registry.create_source(tmp_path / "pkg" / "__init__.py", "pkg")
        package.read_source()
        if order == "package first":
            package.process()
        for name in loaded:
            process_module(core, f"pkg.{name}", f"pkg/{name}.py")
        if order == "submodules first":
            package.process()
    model = core.source_registry.model_by_name("pkg")
    assert model.from_cache is True
    assert [len(placeholders(model, name)) for name in ("mod", "other")] == [
        int(name in loaded) for name in ("mod", "other")
    ]
    # a reload of the package's unchanged text finds nothing to do with its submodules
    saved = reload_source(core, "pkg", "pkg/__init__.py")
    assert [repr(change) for change in ModuleDiff(old=model, new=saved.model).collect_all()] == []


def test_a_subpackages_modules_stay_out_of_the_top_package(project):
    root = project.root
    write_source(root / "pkg" / "sub" / "__init__.py", "")
    write_source(root / "pkg" / "sub" / "leaf.py", "z = 1\n")
    process_module(project, "pkg.sub", "pkg/sub/__init__.py")
    process_module(project, "pkg.sub.leaf", "pkg/sub/leaf.py")
    write_source(root / "pkg" / "__init__.py", "A = 1\n", mtime=0)
    saved = reload_source(project, "pkg", "pkg/__init__.py")
    assert sorted(str(key) for key in saved.model.members) == ["A", "mod", "other", "sub"]
    write_source(root / "pkg" / "sub" / "__init__.py", "B = 1\n", mtime=0)
    sub = reload_source(project, "pkg.sub", "pkg/sub/__init__.py")
    assert sorted(str(key) for key in sub.model.members) == ["B", "leaf"]


@pytest.mark.parametrize("order", ORDERS)
def test_a_packages_import_of_its_own_submodule_is_no_import_cycle(tmp_path, monkeypatch, order):
    """The imports after it are modelled too, and the submodule's placeholder comes first among
    the members of its name, whichever loaded first."""
    init = "from . import mod\nimport os\nfrom os import path\nfrom pkg import other as alias\n"
    core = start(tmp_path, monkeypatch, init, order)
    package = core.source_registry.model_by_name("pkg")
    assert sorted(str(key) for key in package.members) == [
        "alias", "mod", "os", "other", "path"
    ]
    for name in ("mod", "other"):
        assert first_member(package, name) is placeholders(package, name)[0]
    mod = first_member(package, "mod")
    assert [type(member).__name__ for member in [mod, *mod.redefinitions]] == [
        "ImportMember",
        "ImportedMember",
    ]
    # The package's reload reads it the same.
    saved = reload_source(core, "pkg", "pkg/__init__.py")
    assert ModuleDiff(old=package, new=saved.model).collect_all() == []
    mod = first_member(saved.model, "mod")
    assert [type(member).__name__ for member in [mod, *mod.redefinitions]] == [
        "ImportMember",
        "ImportedMember",
    ]


# Models whose names start with the package's name as text, or hold it elsewhere, belong to
# other modules: only a name of the package's name, a dot and one part is a submodule's.
NEIGHBOURS = [
    ("pkgx", "pkgx/__init__.py"),
    ("pkgx.mod2", "pkgx/mod2.py"),
    ("pk", "pk/__init__.py"),
    ("pk.g", "pk/g.py"),
    ("top.pkg", "top/pkg.py"),
    ("pkg.sub", "pkg/sub/__init__.py"),
    ("pkg.sub.leaf", "pkg/sub/leaf.py"),
    ("pkg.ünï", "pkg/ünï.py"),
]


def test_only_direct_submodules_join_the_package(project):
    root = project.root
    for name, relative in NEIGHBOURS:
        write_source(root / relative, "v = 1\n")
        process_module(project, name, relative)
    write_source(root / "pkg" / "__init__.py", "A = 1\n", mtime=0)
    saved = reload_source(project, "pkg", "pkg/__init__.py")
    assert sorted(str(key) for key in saved.model.members) == ["A", "mod", "other", "sub", "ünï"]
    assert [m.key for m in placeholders(saved.model, "ünï")] == [MemberKey("ünï")]
    pk = reload_source(project, "pk", "pk/__init__.py")
    assert sorted(str(key) for key in pk.model.members) == ["g", "v"]
