"""A module loaded from a real file and reloaded by its changes, for the tests of the object
kinds.

`LiveModule` writes pkg/<name>.py, runs it as the module `name` in sys.modules, builds its model
and wraps it in a module object. `reload(text)` diffs the loaded model against the model of the
edited text, resolves each changed member to its live object from the module object downwards
(`child_for` of each container, one object per member), creates every action before it runs any,
runs them in order and, when one fails, rolls back those that ran, newest first, as the module
reload transaction does.

The module object is the real `ModuleObject` when its module is built; until the class kind
exists, `ClassStandIn` takes its place under its module's name, so the kinds that name it as a
parent find it (`ModuleStandIn` does the same for the module object).
"""

import dataclasses
import inspect
import sys
import types
from types import SimpleNamespace

from support.module_models import make_model, write_source
from support.object_views import install_core, remove_core
from tamberlox.keldro import public
from tamberlox.keldro.objects.base import OBJECT_DATACLASS_OPTIONS, ContainerObject
from tamberlox.keldro.objects.kind_registry import KindRegistry
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff
from tamberlox.keldro.utils.code_registry import CodeRegistry


@dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
class ModuleStandIn(ContainerObject):
    type_name = "Module"

    @property
    def path(self):
        return self.member.file

    @classmethod
    def parent_types(cls):
        return []

    @classmethod
    def matches(cls, member, py_obj, container):
        return False

    def to_public(self):
        return public.Module(
            py_obj=self.py_obj,
            name=self.member.name,
            fullname=self.member.full_name,
            path=self.member.file,
            namespace=type(self).namespace,
        )


@dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
class ClassStandIn(ContainerObject):
    """A live class; its namespace is a read-only view, so it is written attribute by attribute."""

    type_name = "Class"

    @classmethod
    def priority(cls):
        return 30

    @classmethod
    def parent_types(cls):
        module_kind = sys.modules["tamberlox.keldro.objects.module_object"].ModuleObject
        return [module_kind, cls]

    @classmethod
    def matches(cls, member, py_obj, container):
        return inspect.isclass(py_obj)

    def apply_namespace(self, namespace):
        live = self.namespace_dict()
        for name, value in namespace.items():
            if name not in live or live[name] is not value:
                setattr(self.py_obj, name, value)
        for name in [name for name in live if name not in namespace]:
            delattr(self.py_obj, name)


def install_kind_modules(monkeypatch):
    """The module object and class kinds where the value kinds read them: the real ones when
    they are built, else the stand-ins. Returns the two kinds."""
    found = []
    for module_name, name, stand_in in (
        ("tamberlox.keldro.objects.module_object", "ModuleObject", ModuleStandIn),
        ("tamberlox.keldro.objects.class_kinds", "ClassObject", ClassStandIn),
    ):
        try:
            __import__(module_name)
            found.append(getattr(sys.modules[module_name], name))
        except ModuleNotFoundError:
            module = types.ModuleType(module_name)
            setattr(module, name, stand_in)
            monkeypatch.setitem(sys.modules, module_name, module)
            found.append(stand_in)
    return found


def make_core(kinds):
    """A Core with the real kind registry (and the stand-ins among `kinds`) and code registry."""
    registry = KindRegistry()
    registry.add_kinds([kind for kind in kinds if kind not in registry.kinds])
    core = SimpleNamespace(
        kind_registry=registry,
        code_registry=CodeRegistry(),
        debugger_bridge=SimpleNamespace(is_debugging=False),
        reported=[],
    )
    core.report_action = core.reported.append
    return core


class LiveModule:
    def __init__(self, tmp_path, name, source, module_kind):
        self.name = name
        self.path = write_source(tmp_path / "pkg" / (name + ".py"), source)
        self.model = make_model(self.path, name)
        self.live = types.ModuleType(name)
        self.live.__file__ = str(self.path)
        sys.modules[name] = self.live
        code = compile(source, str(self.path), "exec")
        exec(code, self.live.__dict__)
        if module_kind is ModuleStandIn:
            self.module = module_kind(None, self.live, self.model, None, None)
            self.module.module = self.module
        else:
            self.module = module_kind(py_obj=self.live, member=self.model, code=code)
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
    """Installs the Core and the kind modules; `load(source)` gives a LiveModule."""

    def __init__(self, tmp_path, monkeypatch):
        self.tmp_path = tmp_path
        self.module_kind, self.class_kind = install_kind_modules(monkeypatch)
        self.core = make_core([self.module_kind, self.class_kind])
        install_core(self.core)
        self.loaded = []

    def load(self, source, name="valmod"):
        module = LiveModule(self.tmp_path, name, source, self.module_kind)
        self.loaded.append(module)
        return module

    def close(self):
        for module in self.loaded:
            module.close()
        remove_core()
