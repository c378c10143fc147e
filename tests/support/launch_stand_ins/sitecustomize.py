"""Stand-ins for engine modules that a build does not hold yet, for launcher runs in a child.

They keep only what the launcher relies on: a Core made with `root` and `target` that installs
itself where `core_handle` finds it and runs its target once, and a source loader that takes the
main-module flag. The modules named in LAUNCH_STAND_INS are entered in sys.modules; a build that
has the real modules runs without them.
"""

import importlib.machinery
import os
import sys
import types

_wanted = [name for name in os.environ.get("LAUNCH_STAND_INS", "").split(",") if name]


class ModuleName(str):
    """A module name that also compares equal to "__main__"."""

    def __eq__(self, other):
        return other == "__main__" or str.__eq__(self, other)

    __hash__ = str.__hash__


class TrackingLoader(importlib.machinery.SourceFileLoader):
    def __init__(self, name, path, module_main=False):
        super().__init__(name, path)
        self.module_main = module_main

    def exec_module(self, module):
        if self.module_main:
            module.__name__ = ModuleName(module.__name__)
        super().exec_module(module)


class Core:
    def __init__(self, root, target):
        from tamberlox.keldro.utils.hook_names import hook_namespace

        self.root = root
        self.target = target
        hook_namespace.install("__kv_core__", self)

    def call_on_start_hook(self):
        pass

    def start(self):
        import traceback

        from tamberlox.keldro.foundation.errors import UserError
        from tamberlox.keldro.utils.common import exit_process

        try:
            self.target.run()
        except (UserError, KeyboardInterrupt):
            traceback.print_exc()
            exit_process(1)
        exit_process(0)


def _install(name, **names):
    module = types.ModuleType(name)
    module.__dict__.update(names)
    sys.modules[name] = module


if "tamberlox.keldro.core.core" in _wanted:
    _install("tamberlox.keldro.core.core", Core=Core)
if "tamberlox.keldro.core.import_hooks" in _wanted:
    _install("tamberlox.keldro.core.import_hooks", TrackingLoader=TrackingLoader,
             ModuleName=ModuleName)
