"""A Core for the change intake: what the import hooks and the reload coordinator ask of the Core,
with the real registries of the reload engine (source registry, module registry, kind and code
registries), a file watcher that selects the `.py` files below its root, an integration registry
and an import watcher that keep what they are told.

Installed with `install` it is the Core that `core_handle` finds.
"""

import os
from pathlib import Path
from types import SimpleNamespace

from support.object_views import install_core, remove_core
from support.reload_engine import ReloadCore


class SelectingWatcher:
    """Selects a file below one of its roots; `asked` keeps every path it was asked about."""

    def __init__(self, *roots):
        self.roots = [os.path.abspath(root) for root in roots]
        self.asked = []

    def is_selected(self, path):
        self.asked.append(path)
        text = os.path.abspath(path)
        return any(text.startswith(root + os.sep) for root in self.roots)


class RecordingIntegrations:
    def __init__(self):
        self.imported = []
        self.fail_with = None

    def on_module_imported(self, module):
        self.imported.append(module)
        if self.fail_with is not None:
            raise self.fail_with

    def names(self):
        return [getattr(module, "__name__", None) for module in self.imported]


class IntakeCore(ReloadCore):
    def __init__(self, root, watched=None):
        super().__init__(Path(root))
        self.file_watcher = SelectingWatcher(*(watched or [root]))
        self.integration_registry = RecordingIntegrations()
        self.import_notices = []
        self.debugger = SimpleNamespace(
            is_debugging=False, breakpoint_files=set(), traced_paths=set()
        )

    # The import watcher's two notices, forwarded by the Core.
    def on_import(self):
        self.import_notices.append("import")

    def restart_import_timer(self):
        self.import_notices.append("restart")

    def print_action(self, action):
        self.report_action(action)


def install(core):
    install_core(core)
    return core


def uninstall():
    remove_core()
