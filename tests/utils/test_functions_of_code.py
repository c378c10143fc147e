"""Successive searches for the functions of a namespace see what changed between them: one
walk of the heap may answer several searches, never with a stale answer."""

import gc
import types
import weakref

import pytest

from tamberlox.keldro.utils import code_utils

SOURCE = "def f():\n    return 1\n\ndef g():\n    return 2\n"


def fresh_namespace():
    namespace = {}
    exec(compile(SOURCE, "searched.py", "exec"), namespace)
    return namespace


def other_search():
    other = fresh_namespace()
    assert code_utils.functions_of_code(other["f"].__code__, other) == {other["f"]}


BETWEEN = {
    "nothing": lambda: None,
    "young collection": lambda: gc.collect(0),
    "middle collection": lambda: gc.collect(1),
    "full collection": gc.collect,
    "search of another namespace": other_search,
}


@pytest.mark.parametrize("between", BETWEEN.values(), ids=BETWEEN.keys())
def test_a_later_search_sees_functions_made_dropped_and_swapped(between):
    namespace = fresh_namespace()
    f, g = namespace["f"], namespace["g"]
    f_code, g_code = f.__code__, g.__code__
    dropped = types.FunctionType(f_code, namespace)
    swapped = types.FunctionType(g_code, namespace)
    assert code_utils.functions_of_code(f_code, namespace) == {f, dropped}
    assert code_utils.functions_of_code(g_code, namespace) == {g, swapped}

    made = types.FunctionType(f_code, namespace)
    stranger = types.FunctionType(f_code, {})
    del dropped
    swapped.__code__ = f_code
    between()

    assert code_utils.functions_of_code(f_code, namespace) == {f, made, swapped}
    assert code_utils.functions_of_code(g_code, namespace) == {g}
    assert stranger.__code__ is f_code


def test_a_search_keeps_no_function_alive():
    namespace = fresh_namespace()
    code = namespace["f"].__code__
    extra = types.FunctionType(code, namespace)
    assert extra in code_utils.functions_of_code(code, namespace)
    reference = weakref.ref(extra)
    del extra
    gc.collect()
    assert reference() is None
    assert code_utils.functions_of_code(code, namespace) == {namespace["f"]}
