"""A small engine that reloads real modules: files of a package in `tmp_path`, processed by the
real source processor, run as modules registered in `sys.modules` and in the real module
registry, under a Core found by the Core handle that holds the real registries, an IDE client
that keeps what it is sent and, when a test wants one, a frame reloader.
"""

import os
import sys
import time
import types
from types import SimpleNamespace

from support.module_models import write_source
from tamberlox.fast.modules.source_processor import SourceRegistry
from tamberlox.keldro.ide.ide_link import ClearErrors, LineProfileClear, ModuleUpdateEvent  # noqa: F401
from tamberlox.keldro.objects.kind_registry import KindRegistry
from tamberlox.keldro.objects.module_object import ModuleRegistry
from tamberlox.keldro.objects.module_reload import ModuleUpdate
from tamberlox.keldro.utils.code_registry import CodeRegistry

class RecordingIde:
    def __init__(self):
        self.sent = []

    def send(self, event):
        # The actions list is the transaction's own, extended later by nothing; keep a copy of
        # what it held when sent.
        if isinstance(event, ModuleUpdateEvent):
            event = ModuleUpdateEvent(event.path, list(event.actions))
        self.sent.append(event)


class ReloadCore:
    def __init__(self, root):
        self.root = root
        self.kind_registry = KindRegistry()
        self.code_registry = CodeRegistry()
        self.module_registry = ModuleRegistry(self)
        self.source_registry = SourceRegistry(self)
        self.ide_client = RecordingIde()
        self.frame_reloader = None
        self.debugger_bridge = SimpleNamespace(is_debugging=False)
        self.debugger = SimpleNamespace(is_debugging=False, traced_paths=set())
        self.reported = []

    @property
    def module_info(self):
        return self.source_registry

    def report_action(self, action):
        self.reported.append(action)


class Project:
    """Modules of the package `pkg` in `root`, loaded as the program loads them and reloaded
    as the reload coordinator reloads a saved file."""

    def __init__(self, core):
        self.root = core.root
        self.core = core
        self.loaded = []
        self.saves = 0

    def path(self, name):
        parts = name.split(".")
        if (self.root.joinpath(*parts) / "__init__.py").exists():
            return self.root.joinpath(*parts) / "__init__.py"
        return self.root.joinpath(*parts[:-1]) / (parts[-1] + ".py")

    def load(self, name, text, package=False):
        parts = name.split(".")
        if package:
            path = write_source(self.root.joinpath(*parts) / "__init__.py", text)
        else:
            path = write_source(self.root.joinpath(*parts[:-1]) / (parts[-1] + ".py"), text)
        source = self.core.source_registry.create_source(path, name)
        source.read_source()
        source.process()
        # The code the import hooks run: compiled from the processed tree, as the loader does,
        # so the live functions are those of the rewritten methods (a `__class__` cell each).
        # Plainly, even under a frame reloader: the frame runtime that instrumented code calls
        # is not built yet.
        frame_reloader, self.core.frame_reloader = self.core.frame_reloader, None
        try:
            source.compile_and_inject(save=False)
        finally:
            self.core.frame_reloader = frame_reloader
        code = source.code
        module = types.ModuleType(name)
        module.__file__ = str(path)
        if package:
            module.__path__ = [str(path.parent)]
        sys.modules[name] = module
        self.loaded.append(name)
        if "." in name:
            parent, _, last = name.rpartition(".")
            if parent in sys.modules:
                setattr(sys.modules[parent], last, module)
        exec(code, module.__dict__)
        self.core.module_registry.add(code, module)
        return module

    def save(self, name, text):
        # Each save gets a later modification time, as an editor gives it.
        self.saves += 1
        write_source(self.path(name), text, mtime=time.time() + self.saves)

    def model(self, name):
        return self.core.source_registry.get_model(self.path(name))

    def update(self, name, history=None):
        return ModuleUpdate(
            member=self.model(name), core=self.core, history=[] if history is None else history
        )

    def close(self):
        for name in self.loaded:
            sys.modules.pop(name, None)
