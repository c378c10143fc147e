"""Object views of members of real module models, for the tests of the object base.

The module object comes later; `ModuleView` takes its place as the view of a whole module: it is
its own `module` and its public view is a public `Module`. `LiveContainer` stands for a container
object: its namespace is a live module's dict, made equal to a mapping the way a container does
it (names missing from the mapping removed, the others set). `RecordingCore` is registered where
the Core handle finds the running Core and keeps the actions reported to it.
"""

import dataclasses
import types

from support.module_models import model_of
from tamberlox.keldro import public
from tamberlox.keldro.objects.base import OBJECT_DATACLASS_OPTIONS, BaseObject
from tamberlox.keldro.utils.hook_names import HookNames, hook_namespace

SOURCE = """\
x = 1

class C:
    def f(self):
        return 1
"""


@dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
class ModuleView(BaseObject):
    type_name = "Module"

    def to_public(self):
        return public.Module(
            py_obj=self.py_obj,
            name=self.member.name,
            fullname=self.member.full_name,
            path=self.member.file,
            namespace=type(self).namespace,
        )


def module_view(model, live=None):
    view = ModuleView(None, live if live is not None else types.ModuleType(model.name), model)
    view.module = view
    return view


class Views:
    """The model of SOURCE in pkg/mod.py, its module view, and a view for any member of it."""

    def __init__(self, tmp_path):
        self.model = model_of(tmp_path, SOURCE)
        self.module = module_view(self.model)

    def member(self, relative_name):
        return next(m for m in self.model.walk() if m.relative_name == relative_name)

    def view(self, relative_name, py_obj=None, kind=BaseObject):
        return kind(self.module, py_obj, self.member(relative_name))


class LiveContainer:
    """A container object over the namespace of a live module."""

    def __init__(self, **names):
        self.live = types.ModuleType("live")
        self.live.__dict__.update(names)
        self.applied = []

    def namespace_dict(self):
        return self.live.__dict__

    def apply_namespace(self, mapping):
        self.applied.append(mapping)
        namespace = self.live.__dict__
        for name in [name for name in namespace if name not in mapping]:
            del namespace[name]
        namespace.update(mapping)


class RecordingCore:
    def __init__(self):
        self.reported = []

    def report_action(self, action):
        self.reported.append(action)


def install_core(core):
    hook_namespace.install(HookNames.core, core)


def remove_core():
    delattr(hook_namespace, HookNames.core)
