"""The runtime hook namespace that instrumented code reaches as __kv__ through builtins."""

import builtins

import pytest

from tamberlox.keldro.utils import hook_names
from tamberlox.keldro.utils.hook_names import HookNames, hook_namespace

TABLE = [
    ("create_function_mementos", "__create_function_mementos__"),
    ("create_module_mementos", "__create_module_mementos__"),
    ("get_frame_scope", "__get_frame_scope__"),
    ("on_frame_start", "__on_frame_start__"),
    ("method_frame_reload_handler", "__method_frame_reload_handler__"),
    ("method_frame_reload_handler_async", "__method_frame_reload_handler_async__"),
    ("module_frame_reload_handler", "__module_frame_reload_handler__"),
    ("register_closure", "__register_closure__"),
    ("on_exception", "__kv_on_exception__"),
    ("return_from_module", "__return_from_module__"),
    ("core", "__kv_core__"),
    ("get_current_exception", "__kv__get_current_exception__"),
    ("sleep", "__kv_sleep__"),
    ("sys", "__kv_sys__"),
]


@pytest.fixture
def bound():
    """Binds hooks for one test and unbinds them afterwards (the namespace is process-wide)."""
    names = []

    def bind(name, value):
        names.append(name)
        hook_namespace.install(name, value)

    yield bind
    for name in names:
        vars(hook_namespace).pop(name, None)


def test_namespace_is_in_builtins():
    assert builtins.__kv__ is hook_namespace
    assert isinstance(hook_namespace, HookNames)
    assert list(hook_names.__all__) == ["HookNames", "hook_namespace"]


def test_table_in_order_of_definition():
    table = [(key, value) for key, value in vars(HookNames).items() if key in dict(TABLE)]
    assert table == TABLE


@pytest.mark.parametrize(
    "name, expected",
    [("__on_frame_start__", "__kv__.__on_frame_start__"), ("", "__kv__."), ("a.b", "__kv__.a.b")],
)
def test_qualified(name, expected):
    assert hook_namespace.qualified(name) == expected


def test_installed_hook_is_reached_from_generated_code(bound):
    bound(HookNames.on_frame_start, lambda value: value * 2)
    source = hook_namespace.qualified(HookNames.on_frame_start) + "(21)"
    # Generated code has no global of that name: it resolves __kv__ through builtins.
    assert eval(source, {}) == 42
    assert HookNames.on_frame_start == "__on_frame_start__"
    assert hook_namespace.on_frame_start == "__on_frame_start__"


def test_install_replaces_earlier_value(bound):
    bound(HookNames.sleep, "first")
    bound(HookNames.sleep, "second")
    assert getattr(hook_namespace, "__kv_sleep__") == "second"


def test_unbound_hook_is_missing():
    assert getattr(hook_namespace, HookNames.register_closure, None) is None
    with pytest.raises(AttributeError):
        eval("__kv__.__register_closure__", {})
