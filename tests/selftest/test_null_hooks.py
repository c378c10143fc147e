"""The hooks object of an ordinary run: a null object that absorbs every hook, and the import of
the core, which stays free of the heavy standard modules a null object once pulled in."""

import copy
import json
import pickle

import pytest

from support.child import run_python
from tamberlox.keldro.selftest import test_harness

NullHooks = test_harness.NullHooks


def test_every_read_and_call_gives_a_null_that_does_nothing():
    hooks = NullHooks()
    result = hooks.on_reload([1, 2])
    assert isinstance(result, NullHooks)
    assert isinstance(hooks.anything.deeper("x", key=1).more, NullHooks)
    assert vars(hooks) == {}


def test_it_is_false_so_callers_can_tell_it_from_a_harness():
    assert not test_harness.test_hooks
    assert not NullHooks().on_exit()


def test_a_hook_set_on_it_is_the_one_found():
    hooks = NullHooks()
    calls = []
    hooks.on_exit = lambda: calls.append("exit")
    hooks.on_exit()
    del hooks.on_exit
    hooks.on_exit()
    assert calls == ["exit"]


@pytest.mark.parametrize("name", ["__len__", "__iter__", "__fspath__", "__enter__", "__wrapped__"])
def test_protocol_names_are_not_absorbed(name):
    assert not hasattr(NullHooks(), name)


def test_it_copies_and_pickles_as_a_plain_object():
    hooks = NullHooks()
    assert isinstance(copy.deepcopy(hooks), NullHooks)
    assert isinstance(pickle.loads(pickle.dumps(hooks)), NullHooks)
    with pytest.raises(TypeError):
        json.dumps(hooks)
    with pytest.raises(TypeError):
        iter(hooks)


HEAVY = ("unittest", "asyncio")
MODULES = [
    "tamberlox.keldro",
    "tamberlox.keldro.selftest.test_harness",
    "tamberlox.keldro.debugger.debugger_bridge",
    "tamberlox.keldro.telemetry.telemetry",
    "tamberlox.keldro.telemetry.state_file",
    "tamberlox.keldro.integrations.integration_base",
    "tamberlox.keldro.integrations.integration_registry",
]


@pytest.mark.parametrize("module", MODULES)
def test_importing_the_core_loads_no_heavy_module(module, home):
    code = f"""
    import importlib, sys
    importlib.import_module({module!r})
    print(sorted(name for name in sys.modules if name.split(".")[0] in {HEAVY!r}))
    """
    assert run_python(code).stdout.strip() == "[]"
