"""The Core handle: readiness and the Core, read from the hook namespace on every access."""

import pytest

from tamberlox.keldro.core import core_handle as core_handle_module
from tamberlox.keldro.core.core_handle import core_handle
from tamberlox.keldro.utils.hook_names import HookNames, hook_namespace


@pytest.fixture
def installed_core():
    core = object()
    hook_namespace.install(HookNames.core, core)
    yield core
    delattr(hook_namespace, HookNames.core)


def test_not_ready_before_a_core_exists():
    assert not core_handle.is_ready
    assert core_handle.is_ready() is False
    with pytest.raises(RuntimeError, match="^Core not ready$"):
        core_handle.core


def test_ready_once_the_core_is_installed(installed_core):
    assert core_handle.is_ready
    assert core_handle.is_ready() is True
    assert core_handle.core is installed_core


def test_readiness_read_late_follows_the_namespace():
    readiness = core_handle.is_ready
    core = object()
    hook_namespace.install(HookNames.core, core)
    try:
        assert readiness() is True
    finally:
        delattr(hook_namespace, HookNames.core)
    assert readiness() is False


def test_exports():
    assert list(core_handle_module.__all__) == ["core_handle"]
    assert type(core_handle).__name__ == "CoreHandle"
