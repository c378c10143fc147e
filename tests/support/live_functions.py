"""Live modules of real source files under a small Core, reloaded through the object kinds.

`LiveModule` writes a file, runs its code as a real module registered in `sys.modules`, and keeps
the module object over it with the model of the loaded text. `reload(text)` diffs the loaded
model with the model of the edited text, finds the object of each changed member from the module
object downwards (`child_for` of each container), creates every action before it runs any, runs
them in order and, when one fails, rolls back those that ran, newest first: what the module
reload does.
"""

import sys
import textwrap
import types
from types import SimpleNamespace

from support.module_models import make_model, write_source
from tamberlox.keldro.objects.kind_registry import KindRegistry
from tamberlox.keldro.objects.module_object import ModuleObject
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff
from tamberlox.keldro.utils.code_registry import CodeRegistry
from tamberlox.keldro.utils.hook_names import HookNames, hook_namespace

class SmallCore:
    """What the kinds ask of the Core: its code and kind registries, the debugger bridge, and
    the record of executed actions."""

    def __init__(self):
        self.code_registry = CodeRegistry()
        self.kind_registry = KindRegistry()
        self.debugger_bridge = SimpleNamespace(is_debugging=False)
        self.reported = []

    def report_action(self, action):
        self.reported.append(action)


def install(core):
    hook_namespace.install(HookNames.core, core)


def uninstall():
    delattr(hook_namespace, HookNames.core)


class LiveModule:
    """The file `<name>.py` in `root`, run as the module `name`, with its module object."""

    def __init__(self, root, source, name="livemod"):
        self.name = name
        self.text = textwrap.dedent(source)
        self.path = write_source(root / (name + ".py"), self.text)
        self.code = compile(self.text, str(self.path), "exec")
        self.live = types.ModuleType(name)
        self.live.__file__ = str(self.path)
        sys.modules[name] = self.live
        exec(self.code, self.live.__dict__)
        self.model = make_model(self.path, name)
        self.module = ModuleObject(py_obj=self.live, member=self.model, code=self.code)

    def close(self):
        sys.modules.pop(self.name, None)

    def member(self, dotted, model=None):
        model = self.model if model is None else model
        return next(m for m in model.walk() if m.relative_name == dotted)

    def object_of(self, member):
        """The object of a member of the loaded model, found from the module object down."""
        chain = []
        while member is not self.model:
            chain.append(member)
            member = member.parent
        obj = self.module
        for member in reversed(chain):
            obj = obj.child_for(member)
            if obj is None:
                return None
        return obj

    def edited(self, source):
        """The model of an edited text of the file; the live module keeps the loaded one."""
        return make_model(self.path, self.name, text=textwrap.dedent(source))

    def changes(self, source):
        return ModuleDiff(old=self.model, new=self.edited(source)).collect_all()

    def actions(self, source):
        actions = []
        for change in self.changes(source):
            obj = self.object_of(change.old if change.old is not None else change.new)
            if obj is not None:
                actions.extend(obj.actions_for(change))
        return actions

    def run(self, actions, fail_after=False):
        """Runs the actions; rolls back those that ran, newest first, when one fails or when
        `fail_after` asks for a failure of the reload after the last one."""
        done = []
        try:
            for action in actions:
                action.run()
                done.append(action)
            if fail_after:
                raise RuntimeError("a later step of the reload failed")
        except BaseException:
            for action in reversed(done):
                action.rollback()
            raise
        return actions

    def reload(self, source, fail_after=False):
        return self.run(self.actions(source), fail_after=fail_after)
