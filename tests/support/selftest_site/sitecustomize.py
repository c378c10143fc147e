"""Makes a child process a self-test run before anything of the core is imported.

The interpreter imports this file at start-up when its folder is on PYTHONPATH (see
`tests/support/selftest_run.py`). When TAMBERLOX_TEST_SELF_TEST holds a JSON object
{"test_kind": ..., "switches": {...}}, the developer options module gets, as soon as it has
loaded (which the core package's first import of the self-test hooks causes), a
`get_dev_options` that answers that test kind and those switches on every call.
"""

import importlib.abc
import json
import os
import sys

VARIABLE = "TAMBERLOX_TEST_SELF_TEST"
OPTIONS_MODULE = "tamberlox.keldro.foundation.dev_options"


def patch_options(module, settings):
    production = module.get_dev_options

    def get_dev_options():
        options = production()
        options.test_kind = settings.get("test_kind")
        for name, value in settings.get("switches", {}).items():
            setattr(options.test_switches, name, value)
        return options

    module.get_dev_options = get_dev_options


class PatchingLoader(importlib.abc.Loader):
    def __init__(self, loader, after):
        self.loader = loader
        self.after = after

    def create_module(self, spec):
        return self.loader.create_module(spec)

    def exec_module(self, module):
        self.loader.exec_module(module)
        self.after(module)


class SelfTestSetup(importlib.abc.MetaPathFinder):
    def __init__(self, settings):
        self.settings = settings

    def others(self, name, path, target):
        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            try:
                spec = finder.find_spec(name, path, target)
            except ImportError:
                continue
            if spec is not None:
                return spec
        return None

    def find_spec(self, name, path, target=None):
        if name == OPTIONS_MODULE:
            spec = self.others(name, path, target)
            if spec is not None:
                spec.loader = PatchingLoader(
                    spec.loader, lambda module: patch_options(module, self.settings)
                )
            return spec
        return None


if os.environ.get(VARIABLE):
    sys.meta_path.insert(0, SelfTestSetup(json.loads(os.environ[VARIABLE])))
