"""A project of one package under a core that processes its files: the loaded version of a
module and the saved one, each processed as the program and a reload process them, then diffed."""

from types import SimpleNamespace

from support.module_models import write_source
from tamberlox.fast.modules.source_processor import (
    ModuleSource,
    ReloadModuleSource,
    SourceRegistry,
)
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff
from tamberlox.keldro.utils.hook_names import hook_namespace


def install_core(root, monkeypatch):
    """A core over `root` with its own source registry, installed for the processors to find;
    `root/pkg/__init__.py` is written and processed."""
    write_source(root / "pkg" / "__init__.py", "")
    core = SimpleNamespace(
        root=root,
        frame_reloader=None,
        debugger=SimpleNamespace(is_debugging=False, traced_paths=set()),
    )
    core.source_registry = SourceRegistry(core)
    monkeypatch.setattr(hook_namespace, "__kv_core__", core, raising=False)
    process_module(core, "pkg", "pkg/__init__.py")
    return core


def process_module(core, name, relative):
    source = core.source_registry.create_source(core.root / relative, name)
    source.read_source()
    source.process()
    return source


def changes_between(root, old, new):
    """The descriptions of the changes from text `old` of `pkg/mod.py` to text `new`."""
    path = write_source(root / "pkg" / "mod.py", old)
    loaded = ModuleSource(path, "pkg.mod")
    loaded.read_source()
    loaded.process(save=False)
    write_source(path, new, mtime=0)
    saved = ReloadModuleSource(path, "pkg.mod")
    saved.read_source()
    saved.process(save=False)
    return [repr(change) for change in ModuleDiff(old=loaded.model, new=saved.model).collect_all()]
