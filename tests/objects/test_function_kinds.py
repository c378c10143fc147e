"""The function kinds on live modules: a changed definition patches every live function object
in place (code, defaults, keyword-only defaults), so every reference the program holds runs the
new code; changed decorators replace the function and re-point its references; a move follows
the new lines quietly; each of these rolls back."""

import ast
import dataclasses
import logging
import types

import pytest

from tamberlox.keldro import public
from tamberlox.keldro.foundation.errors import UserError
from tamberlox.keldro.foundation.logs import log_manager
from tamberlox.keldro.objects import value_kinds
from tamberlox.keldro.objects.base import ContainerObject, ReloadableObject
from tamberlox.keldro.objects.kind_registry import KindRegistry
from tamberlox.keldro.objects.module_object import ModuleObject
from tamberlox.keldro.objects.value_kinds import (
    ClosureFunctionObject,
    FunctionObject,
    LambdaObject,
    NestingFunctionObject,
)
from tamberlox.keldro.source_analysis.module_diff import UpdateChange
from tamberlox.keldro.utils.code_registry import CodeLocation

SOURCE = """\
import functools

calls = []


def area(width, height=2, *, scale=1):
    return width * height * scale


def greet(name):
    return "hello " + name


callbacks = [greet]


def tag(function):
    @functools.wraps(function)
    def wrapper(*args):
        return ("tagged", function(*args))
    return wrapper


@tag
def shout(text):
    return text.upper()
"""


def edit(source, old, new):
    assert old in source
    return source.replace(old, new)


@pytest.fixture
def mod(live_module):
    return live_module(SOURCE)


# The kinds as the kind registry sees them


def test_the_module_exports_the_registered_function_kinds():
    assert list(value_kinds.__all__[:2]) == ["NestingFunctionObject", "LambdaObject"]
    for hidden in ("FunctionObject", "ClosureFunctionObject"):
        assert hidden not in value_kinds.__all__
        assert getattr(value_kinds, hidden).__module__ == "tamberlox.keldro.objects.value_kinds"


def test_class_shapes():
    assert NestingFunctionObject.__bases__ == (FunctionObject, ContainerObject)
    assert FunctionObject.__bases__[0] is ReloadableObject
    assert ClosureFunctionObject.__bases__ == (NestingFunctionObject,)
    assert LambdaObject.__bases__ == (FunctionObject,)
    assert NestingFunctionObject.Move.__bases__ == (NestingFunctionObject.Update,)
    assert NestingFunctionObject.Update.__bases__ == (FunctionObject.Update,)
    assert LambdaObject.Update.__bases__ == (FunctionObject.Update,)
    assert FunctionObject.Update.swapped_attributes == ["__code__", "__defaults__",
                                                        "__kwdefaults__"]
    names = [f.name for f in dataclasses.fields(NestingFunctionObject)]
    assert names == ["module", "py_obj", "member", "parent", "key", "functions"]
    assert [f.name for f in dataclasses.fields(FunctionObject.Update) if f.init][:2] == [
        "obj", "new"]
    assert (FunctionObject.type_name, NestingFunctionObject.type_name, LambdaObject.type_name) == (
        "Callable", "Function", "Lambda")
    assert (FunctionObject.priority(), NestingFunctionObject.priority(),
            ClosureFunctionObject.priority(), LambdaObject.priority()) == (10, 10, 10, 20)
    assert NestingFunctionObject.Move.name == "Move"


def test_the_registry_offers_lambdas_before_functions_in_a_module():
    registry = KindRegistry()
    children = registry.children_by_parent[ModuleObject]
    assert children.index(LambdaObject) < children.index(NestingFunctionObject)
    assert {LambdaObject, NestingFunctionObject} <= registry.kinds
    assert FunctionObject not in registry.kinds
    assert ClosureFunctionObject not in registry.kinds
    assert NestingFunctionObject.parent_types() == [ModuleObject]
    assert LambdaObject.parent_types() == [ModuleObject]


def test_a_def_is_a_nesting_function_object_with_its_live_function(mod):
    obj = mod.object_of(mod.member("greet"))
    assert type(obj) is NestingFunctionObject
    assert obj.functions == [mod.live.greet]
    assert obj.code() is mod.live.greet.__code__
    assert obj.parent is mod.module and obj.key == "greet"
    view = obj.to_public()
    assert type(view) is public.Function and view.py_obj is mod.live.greet


def test_the_abstract_kind_refuses_updates_and_answers_additions_with_nothing(mod):
    member = mod.member("greet")
    obj = FunctionObject.create(member, mod.live.greet, mod.module, "greet")
    with pytest.raises(NotImplementedError):
        obj.on_update(UpdateChange(member, member, member.block.node))
    assert obj.on_add(None) == [] and obj.on_move(None) == []


# Update in place


def test_a_changed_body_reaches_every_reference_and_keeps_identity(mod, live_module):
    importer = live_module("from livemod import greet\n", name="importer")
    greet = mod.live.greet
    bound = types.MethodType(greet, "bound")
    actions = mod.reload(edit(SOURCE, '"hello " + name', '"good day " + name'))
    assert [type(a) for a in actions] == [NestingFunctionObject.Update]
    assert mod.live.greet is greet and importer.live.greet is greet
    assert greet("ann") == "good day ann"
    assert importer.live.greet("bo") == "good day bo"
    assert mod.live.callbacks[0]("cy") == "good day cy"
    assert bound() == "good day bound"
    assert mod.core.reported == actions


@pytest.mark.parametrize(
    "old, new, defaults, kwdefaults, result",
    [
        ("height=2, *, scale=1", "height=5, *, scale=3", (5,), {"scale": 3}, 1 * 5 * 3),
        ("height=2, *, scale=1", "height, *, scale=1", None, {"scale": 1}, "TypeError"),
        ("height=2, *, scale=1", "height=2, *, scale", (2,), None, "TypeError"),
        ("height=2, *, scale=1", "height=2", (2,), None, 2),
    ],
    ids=["changed", "no-defaults", "no-kwdefaults", "no-keyword-only"],
)
def test_defaults_and_keyword_defaults_follow_the_new_text(mod, old, new, defaults, kwdefaults,
                                                           result):
    source = edit(SOURCE, old, new)
    if "scale" not in new:
        source = edit(source, "* height * scale", "* height")
    area = mod.live.area
    mod.reload(source)
    assert area.__defaults__ == defaults
    assert area.__kwdefaults__ == kwdefaults
    if result == "TypeError":
        with pytest.raises(TypeError):
            area(1)
    else:
        assert area(1) == result


def test_every_live_function_of_one_definition_is_patched(live_module):
    source = """\
    import types


    def step(x, k=0):
        return x + k


    made = [step] + [types.FunctionType(step.__code__, globals(), "step", (k,)) for k in (1, 2)]
    """
    mod = live_module(source)
    made = list(mod.live.made)
    obj = mod.object_of(mod.member("step"))
    assert set(obj.functions) == set(made)
    mod.reload(source.replace("x + k", "x * 10 + k").replace("k=0", "k=5"))
    # The new defaults reach each of them, as the new code does.
    assert [f(1) for f in made] == [15, 15, 15]


def test_after_an_update_the_old_code_leads_to_the_first_patched_function(mod):
    obj = mod.object_of(mod.member("greet"))
    old_code = obj.code()
    [action] = obj.actions_for(mod.changes(edit(SOURCE, '"hello "', '"hi "'))[0])
    mod.run([action])
    registry = mod.core.code_registry
    assert action.old_code is old_code
    assert registry.get_function(old_code, mod.live.__dict__) is mod.live.greet
    new_line = mod.live.greet.__code__.co_firstlineno
    assert mod.live.greet in registry.functions_by_location[CodeLocation(mod.module, new_line)]


def test_a_failure_later_in_the_reload_rolls_the_update_back(mod):
    greet, area = mod.live.greet, mod.live.area
    codes = (greet.__code__, area.__code__, area.__defaults__, area.__kwdefaults__)
    source = edit(edit(SOURCE, '"hello "', '"hi "'), "height=2, *, scale=1",
                  "height=7, *, scale=9")
    with pytest.raises(RuntimeError):
        mod.reload(source, fail_after=True)
    assert (greet.__code__, area.__code__, area.__defaults__, area.__kwdefaults__) == codes
    assert greet("x") == "hello x" and area(1) == 2


def test_an_error_of_the_new_definition_fails_the_action_and_changes_nothing(mod):
    greet = mod.live.greet
    code = greet.__code__
    for source in (edit(SOURCE, "def greet(name):", "def greet(name=1 / 0):"),
                   edit(SOURCE, "def greet(name):", "@(1 / 0)\ndef greet(name):")):
        with pytest.raises(UserError):
            mod.reload(source)
    assert greet.__code__ is code and mod.live.greet is greet


def test_what_is_restored_is_read_when_the_action_runs(mod):
    """Changes made between planning and running (a before-reload function, an earlier action)
    are what a rollback goes back to."""
    [action] = mod.actions(edit(SOURCE, "height=2", "height=4"))
    area = mod.live.area
    area.__defaults__ = (3,)
    mod.run([action])
    assert area.__defaults__ == (4,)
    action.rollback()
    assert area.__defaults__ == (3,)


def test_an_update_with_no_live_function_does_nothing(mod):
    member = mod.member("greet")
    obj = NestingFunctionObject.create(member, mod.live.greet, mod.module, "greet")
    obj.functions = []
    [action] = obj.actions_for(mod.changes(edit(SOURCE, '"hello "', '"hi "'))[0])
    action.run()
    action.rollback()
    assert action.old_code is None and dict(action.saved_attributes) == {}
    assert mod.live.greet("a") == "hello a"


def test_overload_stubs_leave_the_implementation_to_be_patched(live_module):
    source = """\
    import typing


    @typing.overload
    def twice(x: int) -> int: ...


    @typing.overload
    def twice(x: str) -> str: ...


    def twice(x):
        return x * 2
    """
    mod = live_module(source)
    twice = mod.live.twice
    obj = mod.object_of(mod.member("twice"))
    assert obj.functions == [twice]
    actions = mod.reload(source.replace("return x * 2", "return x * 3"))
    assert [type(a) for a in actions] == [NestingFunctionObject.Update]
    assert mod.live.twice is twice and twice(2) == 6 and twice("a") == "aaa"
    assert actions[0].start_line == twice.__code__.co_firstlineno


LAMBDA_ON_THE_FIRST_LINE = {
    "default": "def pick(key=lambda v: v):\n    return 'old'\n",
    "decorator": (
        "def keep(function):\n    return function\n\n\n"
        "@(lambda function: keep(function))\ndef pick():\n    return 'old'\n"
    ),
}


@pytest.mark.parametrize("case", sorted(LAMBDA_ON_THE_FIRST_LINE))
def test_a_lambda_beginning_on_the_definitions_line_is_not_taken_for_it(live_module, case):
    # The lambda's code begins on the definition's first line too, and is found first there.
    source = LAMBDA_ON_THE_FIRST_LINE[case]
    mod = live_module(source)
    pick = mod.live.pick
    assert mod.object_of(mod.member("pick")).functions == [pick]
    mod.reload(source.replace("'old'", "'new'"))
    assert mod.live.pick is pick and pick() == "new"


# Decorators


def test_a_changed_body_under_unchanged_decorators_patches_in_place(mod):
    shout = mod.live.shout
    actions = mod.reload(edit(SOURCE, "text.upper()", "text.upper() + '!'"))
    assert [type(a) for a in actions] == [NestingFunctionObject.Update]
    assert mod.live.shout is shout and shout("a") == ("tagged", "A!")


COLLECTING = """\
import gc

GENERATION = None


def collecting(function):
    # Runs again with the new definition: a collection then moves the new function on.
    if GENERATION is not None:
        gc.collect(GENERATION)
    return function


@collecting
def shout(text):
    return text.upper()
"""


@pytest.mark.parametrize("generation", [0, 1, 2])
def test_a_collection_while_the_new_definition_runs_still_finds_its_function(
        live_module, generation):
    mod = live_module(COLLECTING)
    shout = mod.live.shout
    mod.live.GENERATION = generation
    actions = mod.reload(edit(COLLECTING, "text.upper()", "text.upper() + '!'"))
    assert [type(a) for a in actions] == [NestingFunctionObject.Update]
    assert mod.live.shout is shout and shout("a") == "A!"


def test_decorators_that_only_moved_count_as_unchanged(mod):
    source = edit(SOURCE, "@tag\ndef shout(text):", "@ tag\ndef shout(text):  # moved a bit")
    obj = mod.object_of(mod.member("shout"))
    changes = mod.changes(source.replace("text.upper()", "text.lower()"))
    assert [type(a) for a in obj.actions_for(changes[-1])] == [NestingFunctionObject.Update]


@pytest.mark.parametrize(
    "decorated, result",
    [
        ("@tag\n@tag\ndef shout(text):", ("tagged", ("tagged", "A"))),
        ("def shout(text):", "A"),
        ("@functools.lru_cache()\ndef shout(text):", "A"),
    ],
    ids=["added", "removed", "changed"],
)
def test_changed_decorators_replace_the_function_and_re_point_its_references(
        mod, live_module, decorated, result):
    importer = live_module("from livemod import shout\nkept = {'f': shout}\n", name="importer")
    old = mod.live.shout
    source = edit(SOURCE, "@tag\ndef shout(text):", decorated)
    actions = mod.reload(source)
    assert [type(a) for a in actions] == [FunctionObject.DeepUpdate]
    new = mod.live.shout
    assert new is not old
    assert importer.live.shout is new and importer.live.kept["f"] is new
    assert new("a") == result
    actions[0].rollback()
    assert mod.live.shout is old and importer.live.shout is old and importer.live.kept["f"] is old


def test_a_failure_later_in_the_reload_undoes_the_replacement(mod):
    old = mod.live.shout
    with pytest.raises(RuntimeError):
        mod.reload(edit(SOURCE, "@tag\ndef shout(text):", "def shout(text):"), fail_after=True)
    assert mod.live.shout is old


# Moves


def test_a_moved_function_follows_its_lines_quietly_and_a_failed_reload_takes_them_back(
    mod, records
):
    greet = mod.live.greet
    source = edit(SOURCE, "def greet(name):", "\n\n\ndef greet(name):")
    actions = mod.actions(source)
    moves = [a for a in actions if type(a) is NestingFunctionObject.Move]
    assert [a.obj.member.name for a in moves][:1] == ["greet"]
    old_line = greet.__code__.co_firstlineno
    level = log_manager.level
    log_manager.set_level(logging.DEBUG)
    try:
        with pytest.raises(RuntimeError):
            mod.run(moves, fail_after=True)
    finally:
        log_manager.set_level(level)
    # the registered model is the loaded one again, and the code is on its lines
    assert greet.__code__.co_firstlineno == old_line
    assert greet("a") == "hello a"
    assert mod.core.reported == []
    executing = [r for r in records if r.getMessage().startswith("Executing action Move")]
    assert executing and all(r.levelno == logging.DEBUG for r in executing)


MOVING = """\
import traceback

registered = []


def register(function):
    registered.append(function.__name__)
    return function


@register
def remember(item, seen=[]):
    seen.append(item)
    inner = lambda: traceback.extract_stack()[-1].lineno
    return len(seen), inner()
"""


def test_a_moved_function_keeps_its_defaults_and_decorators_and_takes_the_new_lines(
        live_module):
    mod = live_module(MOVING)
    remember = mod.live.remember
    defaults = remember.__defaults__
    assert remember("a") == (1, 14)
    actions = mod.reload(edit(MOVING, "@register", "\n\n@register"))
    assert [type(a) for a in actions] == [NestingFunctionObject.Move]
    # The definition did not run again: the default list keeps what it held, and the
    # decorator registered the function once.
    assert remember.__defaults__ is defaults and mod.live.registered == ["remember"]
    assert remember("b") == (2, 16)
    assert remember.__code__.co_firstlineno == 13


# Members that are not functions


def test_a_member_of_another_kind_is_refused(mod):
    obj = mod.object_of(mod.member("greet"))
    other = mod.member("calls")
    with pytest.raises(AssertionError):
        obj.on_update(UpdateChange(obj.member, other, other.block.node))


def test_the_new_definition_runs_from_a_copy_that_leaves_the_models_tree_as_parsed(mod):
    # The definition is compiled from a copy of its tree: the copy keeps every position and
    # every attribute the model put on the nodes, and nothing done to it reaches the model.
    greet = mod.live.greet
    new_text = edit(SOURCE, 'return "hello " + name', 'x = 1\n    return "hello " + name + str(x)')
    actions = mod.reload(new_text)
    updates = [a for a in actions if type(a) is NestingFunctionObject.Update]
    assert len(updates) == 1
    node = updates[0].new.block.node
    expected = next(n for n in ast.parse(new_text).body if getattr(n, "name", "") == "greet")
    assert ast.dump(node, include_attributes=True) == ast.dump(expected, include_attributes=True)
    assert greet("ann") == "hello ann1"
    assert greet.__code__.co_firstlineno == expected.lineno
    lines = [line for _, _, line in greet.__code__.co_lines() if line is not None]
    assert expected.body[1].lineno in lines
