"""A module loaded from a real file and reloaded by its changes, for the tests of the object
kinds.

`LiveModule` writes pkg/<name>.py, runs it as the module `name` in sys.modules, builds its model
and wraps it in a module object. `reload(text)` diffs the loaded model against the model of the
edited text, resolves each changed member to its live object from the module object downwards
(`child_for` of each container, one object per member), creates every action before it runs any,
runs them in order and, when one fails, rolls back those that ran, newest first, as the module
reload transaction does.
"""

import sys
import types
from types import SimpleNamespace

from support.module_models import make_model, write_source
from support.object_views import install_core, remove_core
from tamberlox.keldro.objects.class_kinds import ClassObject
from tamberlox.keldro.objects.kind_registry import KindRegistry
from tamberlox.keldro.objects.module_object import ModuleObject
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff
from tamberlox.keldro.utils.code_registry import CodeRegistry


def make_core():
    """A Core with the real kind registry and code registry."""
    registry = KindRegistry()
    core = SimpleNamespace(
        kind_registry=registry,
        code_registry=CodeRegistry(),
        debugger_bridge=SimpleNamespace(is_debugging=False),
        reported=[],
    )
    core.report_action = core.reported.append
    return core


class LiveModule:
    def __init__(self, tmp_path, name, source):
        self.name = name
        self.path = write_source(tmp_path / "pkg" / (name + ".py"), source)
        self.model = make_model(self.path, name)
        self.live = types.ModuleType(name)
        self.live.__file__ = str(self.path)
        sys.modules[name] = self.live
        code = compile(source, str(self.path), "exec")
        exec(code, self.live.__dict__)
        self.module = ModuleObject(py_obj=self.live, member=self.model, code=code)
        self.objects = {}

    @property
    def ns(self):
        return self.live.__dict__

    def close(self):
        sys.modules.pop(self.name, None)

    def member(self, relative_name):
        return next(m for m in self.model.walk() if m.relative_name == relative_name)

    def object_for(self, member):
        """The live object of a member of the loaded model, or None."""
        if member is self.model:
            return self.module
        if member not in self.objects:
            container = self.object_for(member.parent)
            self.objects[member] = None if container is None else container.child_for(member)
        return self.objects[member]

    def obj(self, relative_name):
        return self.object_for(self.member(relative_name))

    def changes(self, text):
        new = make_model(self.path, self.name, text=text)
        return ModuleDiff(old=self.model, new=new).collect_all()

    def plan(self, text):
        actions = []
        for change in self.changes(text):
            obj = self.object_for(change.old)
            if obj is not None:
                actions.extend(obj.actions_for(change))
        return actions

    def reload(self, text):
        """Runs the actions of the edit; when one fails, rolls back those that ran and raises."""
        return self.run(self.plan(text))

    @staticmethod
    def run(actions):
        done = []
        try:
            for action in actions:
                action.run()
                done.append(action)
        except BaseException:
            rollback(done)
            raise
        return actions


def rollback(actions):
    for action in reversed(actions):
        action.rollback()


class Harness:
    """Installs the Core; `load(source)` gives a LiveModule."""

    def __init__(self, tmp_path, monkeypatch):
        self.tmp_path = tmp_path
        self.module_kind, self.class_kind = ModuleObject, ClassObject
        self.core = make_core()
        install_core(self.core)
        self.loaded = []

    def load(self, source, name="valmod"):
        module = LiveModule(self.tmp_path, name, source)
        self.loaded.append(module)
        return module

    def close(self):
        for module in self.loaded:
            module.close()
        remove_core()
