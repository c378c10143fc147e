"""The code registry: live functions by the place their code begins, one per code object."""

import dataclasses
import textwrap
import types

import pytest

from tamberlox.keldro.utils import code_registry, code_utils
from tamberlox.keldro.utils.code_registry import CodeLocation, CodeRegistry

SOURCE = textwrap.dedent(
    """\
    # a small module of the developer's program
    def top(a):
        return a + 1


    class Holder:
        def method(self):
            return 2


    pick = lambda x: x * 2


    def outer(): return (lambda: 3)
    made = outer()
    """
)
LINES = {"top": 2, "Holder": 6, "method": 7, "pick": 11, "outer": 14}


class FakeModule:
    """Takes the place of the reload engine's module object: its namespace, given by a method as
    the module object gives it, and its current code."""

    def __init__(self, source=SOURCE, name="sample"):
        self.code = compile(source, f"{name}.py", "exec")
        self.names = {"__name__": name}
        exec(self.code, self.names)

    def namespace_dict(self):
        return self.names


@pytest.fixture
def module():
    return FakeModule()


@pytest.fixture
def registry():
    return CodeRegistry()


@pytest.fixture
def gc_searches(monkeypatch):
    """Counts the searches for live functions; each one is a walk over the collector's lists."""
    calls = []
    original = code_utils.functions_of_code

    def counting(code, globals):
        calls.append(code)
        return original(code, globals)

    monkeypatch.setattr(code_utils, "functions_of_code", counting)
    return calls


def test_module_exports_registry_with_operations_in_order():
    assert code_registry.__all__ == ["CodeRegistry"]
    operations = ["remember_function", "get_function", "register", "register_module_code",
                  "code_for_line", "find_functions", "cached_lookup"]
    assert [name for name in vars(CodeRegistry) if name in operations] == operations
    # The object kinds call two of them by other names.
    assert vars(CodeRegistry)["map_code"] is vars(CodeRegistry)["remember_function"]
    assert vars(CodeRegistry)["functions_in"] is vars(CodeRegistry)["find_functions"]


def test_code_location_is_a_value_keyed_by_module_and_line(module):
    location = CodeLocation(module, 7)
    assert location == CodeLocation(module, 7)
    assert location != CodeLocation(module, 8)
    assert location != CodeLocation(FakeModule(), 7)
    assert hash(location) == hash((module, 7))
    assert {location: 1}[CodeLocation(module=module, line=7)] == 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        location.line = 9
    with pytest.raises(TypeError):
        location < CodeLocation(module, 8)


def test_registry_starts_empty_and_takes_no_arguments():
    first, second = CodeRegistry(), CodeRegistry()
    assert first.function_cache == {} and len(first.functions_by_location) == 0
    assert first.function_cache is not second.function_cache
    assert first.functions_by_location is not second.functions_by_location
    with pytest.raises(TypeError):
        CodeRegistry({})
    # Writing through an absent location starts an empty set there.
    first.functions_by_location["somewhere"].add(len)
    assert first.functions_by_location["somewhere"] == {len}


def test_get_function_finds_the_live_function_and_keeps_it(registry, module, gc_searches):
    top = module.names["top"]
    assert registry.get_function(top.__code__, module.names) is top
    assert registry.get_function(top.__code__, module.names) is top
    assert registry.function_cache == {top.__code__: top}
    assert len(gc_searches) == 1


def test_get_function_with_two_live_functions_keeps_answering_the_same(registry, module):
    top = module.names["top"]
    twin = types.FunctionType(top.__code__, module.names)
    chosen = registry.get_function(top.__code__, module.names)
    assert chosen in (top, twin)
    assert all(registry.get_function(top.__code__, module.names) is chosen
               for _ in range(3))


def test_get_function_without_live_function_fails_and_stores_nothing(registry, module):
    top = module.names["top"]
    # A function with the same code but another namespace does not count.
    stranger = types.FunctionType(top.__code__, {})
    with pytest.raises(RuntimeError, match="^Could not retrieve fun$"):
        registry.get_function(top.__code__, {"__name__": "elsewhere"})
    assert registry.function_cache == {}
    del stranger


def test_remembered_function_is_answered_without_a_search(registry, module, gc_searches):
    code = module.names["top"].__code__
    registry.remember_function(code, print)
    registry.remember_function(code, len)
    assert registry.get_function(code, module.names) is len
    assert gc_searches == []


def test_register_adds_under_the_first_line_once(registry, module):
    top = module.names["top"]
    registry.register(top, module)
    registry.register(top, module)
    assert dict(registry.functions_by_location) == {CodeLocation(module, LINES["top"]): {top}}


def test_register_module_code_registers_live_functions_by_first_line(registry, module):
    names = module.names
    registry.register_module_code(module.code, module)
    assert dict(registry.functions_by_location) == {
        CodeLocation(module, LINES["top"]): {names["top"]},
        CodeLocation(module, LINES["method"]): {names["Holder"].method},
        CodeLocation(module, LINES["pick"]): {names["pick"]},
        # The lambda begins on the line of its enclosing function and comes first in the walk,
        # so only the lambda's live function is found there.
        CodeLocation(module, LINES["outer"]): {names["made"]},
    }
    # Neither the module's own code nor the class body has a function of its own.
    assert CodeLocation(module, 1) not in registry.functions_by_location


def test_register_module_code_adds_functions_of_a_new_version_beside_the_old(registry):
    old = FakeModule()
    registry.register_module_code(old.code, old)
    old_top = old.names["top"]
    exec(old.code, old.names)  # the module body runs again: new function objects
    registry.register_module_code(old.code, old)
    assert registry.functions_by_location[CodeLocation(old, LINES["top"])] == {
        old_top, old.names["top"]}


@pytest.mark.parametrize(
    "line, expected_name",
    [(LINES["top"], "top"), (LINES["method"], "method"), (LINES["Holder"], "Holder"),
     (LINES["outer"], "<lambda>"), (1, "<module>")],
)
def test_code_for_line_returns_first_code_in_walk_order(registry, module, line, expected_name):
    found = registry.code_for_line(line, module.code)
    assert (found.co_name, found.co_firstlineno) == (expected_name, line)


@pytest.mark.parametrize("line", [3, 0, 999])
def test_code_for_line_without_code_there_fails(registry, module, line):
    with pytest.raises(RuntimeError, match="^Could not get code for line$"):
        registry.code_for_line(line, module.code)


def test_find_functions_is_limited_to_the_module_namespace(registry, module):
    top = module.names["top"]
    keep_alive = types.FunctionType(top.__code__, {})  # the same code run elsewhere
    found = registry.find_functions(CodeLocation(module, LINES["top"]), module.code)
    assert found == {top}
    assert keep_alive not in found


def test_cached_lookup_of_a_registered_location_returns_a_copy(registry, module, gc_searches):
    top = module.names["top"]
    registry.register(top, module)
    location = CodeLocation(module, LINES["top"])
    answer = registry.cached_lookup(location)
    assert answer == {top}
    answer.add(print)
    assert registry.functions_by_location[location] == {top}
    assert gc_searches == []


def test_cached_lookup_of_a_new_location_stores_and_returns_the_found_set(registry, module):
    location = CodeLocation(module, LINES["method"])
    answer = registry.cached_lookup(location)
    assert answer == {module.names["Holder"].method}
    assert answer is registry.functions_by_location[location]


def test_cached_lookup_searches_again_while_the_set_is_empty(registry, module, gc_searches):
    location = CodeLocation(module, LINES["Holder"])  # a class body: no function runs it
    assert registry.cached_lookup(location) == set()
    assert location in registry.functions_by_location
    assert registry.cached_lookup(location) == set()
    assert len(gc_searches) == 2


def test_cached_lookup_of_a_line_without_code_creates_no_entry(registry, module):
    with pytest.raises(RuntimeError, match="^Could not get code for line$"):
        registry.cached_lookup(CodeLocation(module, 3))
    assert len(registry.functions_by_location) == 0
