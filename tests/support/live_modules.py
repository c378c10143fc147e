"""Real modules loaded from files, with their module models and module objects, under a small
Core found by the Core handle.

`LiveModule` writes a source file, runs it as a module registered in `sys.modules` (with the
code object it was compiled into, as the import hooks hand it to the module registry), builds
the model of its text and makes a `ModuleObject` over them. `EngineCore` holds what the object
views ask of the Core: the real kind registry, code registry and module registry, a debugger
bridge that is not debugging, and the actions reported to it.
"""

import sys
import types
from types import SimpleNamespace

from support.module_models import make_model, write_source
from tamberlox.keldro.objects.kind_registry import KindRegistry
from tamberlox.keldro.objects.module_object import ModuleObject, ModuleRegistry
from tamberlox.keldro.utils.code_registry import CodeRegistry


class EngineCore:
    def __init__(self):
        self.kind_registry = KindRegistry()
        self.code_registry = CodeRegistry()
        self.module_registry = ModuleRegistry(self)
        self.debugger_bridge = SimpleNamespace(is_debugging=False)
        self.reported = []

    def report_action(self, action):
        self.reported.append(action)


class LiveModule:
    """The file <tmp_path>/<relative>, run as the module `name`."""

    def __init__(self, tmp_path, name, source, relative=None):
        relative = relative or name.replace(".", "/") + ".py"
        self.name = name
        self.path = write_source(tmp_path / relative, source)
        self.code = compile(source, str(self.path), "exec")
        self.live = types.ModuleType(name)
        self.live.__file__ = str(self.path)
        sys.modules[name] = self.live
        exec(self.code, self.live.__dict__)
        self.model = make_model(self.path, name)

    def close(self):
        sys.modules.pop(self.name, None)

    def object(self, live=None):
        return ModuleObject(
            py_obj=self.live if live is None else live, member=self.model, code=self.code
        )

    def member(self, relative_name, model=None):
        model = self.model if model is None else model
        return next(m for m in model.walk() if m.relative_name == relative_name)

    def edited(self, source):
        """The model of an edited text of the same file; the live module keeps the old one."""
        return make_model(self.path, self.name, text=source)
