"""Closures on live modules: a nested function's new body reaches the closures made before the
edit, each on the variables of the call that made it; a new body that needs other free variables
than the closures hold fails and leaves every closure as it was."""

import pytest

from tamberlox.keldro.objects.value_kinds import (
    ClosureFunctionObject,
    FunctionObject,
    NestingFunctionObject,
)
from tamberlox.keldro.source_analysis.module_diff import UpdateChange

SOURCE = """\
def counter(start, step):
    count = [start]

    def advance():
        count[0] += step
        return count[0]

    return advance


def plain():
    def constant():
        return 1

    return constant


def label(prefix):
    def label():
        return prefix + "!"

    return label


by_one = counter(0, 1)
by_ten = counter(100, 10)
made_plain = plain()
made_label = label("a")
"""


def edit(old, new, source=SOURCE):
    assert old in source
    return source.replace(old, new)


@pytest.fixture
def mod(live_module):
    return live_module(SOURCE)


def nested_changes(mod, source):
    return [c for c in mod.changes(source) if c.old is not None and "." in c.old.relative_name]


def test_a_nested_member_is_a_closure_object_of_its_code_constant(mod):
    obj = mod.object_of(mod.member("counter.advance"))
    assert type(obj) is ClosureFunctionObject
    assert type(obj.parent) is NestingFunctionObject
    assert obj.code() is obj.py_obj is mod.live.by_one.__code__
    assert set(obj.functions) == {mod.live.by_one, mod.live.by_ten}
    assert obj.namespace_dict() == {} and obj.namespace_dict() is not obj.namespace_dict()


def test_no_nested_code_of_that_name_gives_no_child(mod):
    enclosing = mod.object_of(mod.member("counter"))
    assert enclosing.child_for(mod.member("plain.constant")) is None


def test_a_nested_function_named_like_its_enclosing_function_is_the_nested_one(mod):
    obj = mod.object_of(mod.member("label.label"))
    assert obj.py_obj is mod.live.made_label.__code__
    assert obj.py_obj is not mod.live.label.__code__
    label = mod.live.label
    mod.reload(edit('prefix + "!"', 'prefix + "?"'))
    assert mod.live.made_label() == "a?" and mod.live.label is label
    assert label("b")() == "b?"


def test_closures_made_before_the_edit_run_the_new_body_on_their_own_cells(mod):
    by_one, by_ten = mod.live.by_one, mod.live.by_ten
    assert (by_one(), by_ten()) == (1, 110)
    actions = mod.reload(edit("count[0] += step", "count[0] += step * 2"))
    kinds = {type(a.obj) for a in actions}
    assert kinds == {NestingFunctionObject, ClosureFunctionObject}
    assert mod.live.by_one is by_one
    assert (by_one(), by_ten()) == (3, 130)
    # The enclosing function makes new closures with the new body too.
    assert mod.live.counter(0, 5)() == 10


def test_a_nested_function_without_free_variables_is_rebuilt(mod):
    made = mod.live.made_plain
    mod.reload(edit("return 1\n", "return 2\n"))
    assert made() == 2 and made.__code__.co_freevars == ()


def test_a_new_body_that_drops_a_captured_variable_fails_and_restores_every_closure(mod):
    by_one, by_ten = mod.live.by_one, mod.live.by_ten
    codes = (by_one.__code__, by_ten.__code__)
    counter_code = mod.live.counter.__code__
    with pytest.raises(ValueError):
        mod.reload(edit("count[0] += step", "count[0] += 1"))
    assert (by_one.__code__, by_ten.__code__) == codes
    assert mod.live.counter.__code__ is counter_code
    assert (by_one(), by_ten()) == (1, 110)


def test_an_enclosing_variable_the_closures_do_not_capture_is_read_as_a_global(mod):
    by_one = mod.live.by_one
    source = edit("count[0] += step\n", "count[0] += step + start\n")
    [closure_update] = [a for a in mod.actions(source)
                        if type(a.obj) is ClosureFunctionObject]
    mod.run([closure_update])
    mod.live.start = 1000
    assert by_one() == 1001
    assert "start" in by_one.__code__.co_names


def test_a_rollback_puts_the_old_body_back_on_every_closure(mod):
    by_one, by_ten = mod.live.by_one, mod.live.by_ten
    with pytest.raises(RuntimeError):
        mod.reload(edit("count[0] += step", "count[0] -= step"), fail_after=True)
    assert (by_one(), by_ten()) == (1, 110)


def test_a_closure_with_no_live_function_changes_nothing(live_module):
    mod = live_module(SOURCE.replace("by_one = counter(0, 1)\nby_ten = counter(100, 10)\n", ""))
    obj = mod.object_of(mod.member("counter.advance"))
    assert obj.functions == [] and obj.code() is obj.py_obj
    source = edit("count[0] += step", "count[0] -= step",
                  SOURCE.replace("by_one = counter(0, 1)\nby_ten = counter(100, 10)\n", ""))
    [change] = nested_changes(mod, source)
    [action] = obj.actions_for(change)
    action.run()
    action.rollback()


def test_changed_decorators_of_a_nested_function_reach_live_closures_and_later_calls(
        live_module):
    source = """\
    def twice(function):
        return lambda *args: function(*args) * 2


    def make(n):
        def value():
            return n

        return value


    kept = make(3)
    """
    mod = live_module(source)
    kept, make = mod.live.kept, mod.live.make
    edited = source.replace("        def value():", "        @twice\n        def value():")
    edited = edited.replace("return n\n", "return n + 1\n")
    [change] = nested_changes(mod, edited)
    obj = mod.object_of(change.old)
    actions = obj.actions_for(change)
    assert [type(a) for a in actions] == [NestingFunctionObject.Update,
                                          NestingFunctionObject.Update]
    assert not any(isinstance(a, FunctionObject.DeepUpdate) for a in actions)
    mod.run(actions)
    assert kept() == 4
    assert mod.live.make is make and make(5)() == 12


def test_a_member_that_is_not_a_function_is_refused(mod):
    obj = mod.object_of(mod.member("counter.advance"))
    other = mod.member("by_one")
    with pytest.raises(AssertionError):
        obj.on_update(UpdateChange(obj.member, other, other.block.node))
