"""Makes a child process a self-test run before anything of the core is imported.

The interpreter imports this file at start-up when its folder is on PYTHONPATH (see
`tests/support/selftest_run.py`). When TAMBERLOX_TEST_SELF_TEST holds a JSON object
{"test_kind": ..., "switches": {...}}, the developer options module gets, as soon as it has
loaded (which the core package's first import of the self-test hooks causes), a
`get_dev_options` that answers that test kind and those switches on every call.

Until the usage-service schema module is part of the core, a stand-in with the two names the
harness's mock client uses (`ServerApi`, `RunEndpoint.Response`) answers its import.
"""

import importlib.abc
import importlib.machinery
import json
import os
import sys

VARIABLE = "TAMBERLOX_TEST_SELF_TEST"
OPTIONS_MODULE = "tamberlox.keldro.foundation.dev_options"
SERVICE_PACKAGE = "tamberlox.keldro.telemetry.service_api"
SCHEMA_MODULE = SERVICE_PACKAGE + ".schema"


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


class StandInLoader(importlib.abc.Loader):
    def create_module(self, spec):
        return None

    def exec_module(self, module):
        if module.__name__ != SCHEMA_MODULE:
            return

        class ServerApi:
            def __init__(self, url=None, api_version=None):
                self.url = url
                self.api_version = api_version

        class RunEndpoint:
            Response = dict

        ServerApi.__module__ = RunEndpoint.__module__ = SCHEMA_MODULE
        module.ServerApi = ServerApi
        module.RunEndpoint = RunEndpoint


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
        if name in (SERVICE_PACKAGE, SCHEMA_MODULE):
            spec = self.others(name, path, target)
            if spec is None:
                spec = importlib.machinery.ModuleSpec(
                    name, StandInLoader(), is_package=name == SERVICE_PACKAGE
                )
            return spec
        return None


if os.environ.get(VARIABLE):
    sys.meta_path.insert(0, SelfTestSetup(json.loads(os.environ[VARIABLE])))
