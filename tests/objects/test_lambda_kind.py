"""Lambdas bound at module level: a changed expression patches the live lambda in place, so every
holder of it runs the new expression; which values the kind takes for a lambda."""

import types

import pytest

from tamberlox.keldro import public
from tamberlox.keldro.objects.value_kinds import LambdaObject, NestingFunctionObject
from tamberlox.keldro.source_analysis.module_diff import UpdateChange

SOURCE = """\
key = lambda item: item[0]


class Table:
    sort_key = None


Table.sort_key = key
handlers = {"key": key}
"""


@pytest.fixture
def mod(live_module):
    return live_module(SOURCE)


def test_a_lambda_is_a_lambda_object(mod):
    obj = mod.object_of(mod.member("key"))
    assert type(obj) is LambdaObject
    assert obj.functions == [mod.live.key]
    assert type(obj.to_public()) is public.Lambda


def test_a_changed_expression_reaches_every_holder_and_keeps_identity(mod, live_module):
    importer = live_module("from livemod import key\n", name="importer")
    key = mod.live.key
    actions = mod.reload(SOURCE.replace("item[0]", "item[1]"))
    assert [type(a) for a in actions] == [LambdaObject.Update]
    assert mod.live.key is key and importer.live.key is key
    for holder in (key, importer.live.key, mod.live.Table.sort_key, mod.live.handlers["key"]):
        assert holder("ab") == "b"
    assert sorted(["xb", "ya"], key=mod.live.Table.sort_key) == ["ya", "xb"]


def test_a_failure_later_in_the_reload_restores_the_lambda(mod):
    key = mod.live.key
    with pytest.raises(RuntimeError):
        mod.reload(SOURCE.replace("item[0]", "item[1]"), fail_after=True)
    assert key("ab") == "a"


def test_an_unchanged_lambda_gets_no_action_and_a_moved_one_follows_its_lines(mod):
    obj = mod.object_of(mod.member("key"))
    assert obj.on_update(UpdateChange(obj.member, obj.member, obj.member.block.node)) == []
    key = mod.live.key
    line = key.__code__.co_firstlineno
    actions = mod.reload("\n\n" + SOURCE)
    assert {a.name for a in actions} == {"Move"}
    assert mod.live.key is key and key.__code__.co_firstlineno == line + 2


def test_a_change_that_is_not_between_lambdas_is_refused(mod):
    obj = mod.object_of(mod.member("key"))
    other = mod.member("handlers")
    with pytest.raises(AssertionError):
        obj.on_update(UpdateChange(obj.member, other, other.block.node))
    edited = mod.member("key", mod.edited(SOURCE.replace("item[0]", "item[1]")))
    with pytest.raises(AssertionError):
        obj.on_update(UpdateChange(other, edited, edited.block.node))


class Hooked:
    """A value whose attribute hook must not run while the kinds are asked."""

    looked_up = []

    def __getattr__(self, name):
        Hooked.looked_up.append(name)
        return "<lambda>"

    def __call__(self):
        return None


def named():
    return 0


@pytest.mark.parametrize(
    "value, expected",
    [
        (lambda: 0, True),
        (named, False),
        (Hooked(), False),
        ("<lambda>", False),
    ],
    ids=["lambda", "named-function", "no-static-name", "not-callable"],
)
def test_matches_lambdas_only(mod, value, expected):
    member = mod.member("key")
    Hooked.looked_up.clear()
    assert LambdaObject.matches(member, value, mod.module) is expected
    assert Hooked.looked_up == []


def test_a_member_that_is_not_a_lambda_is_not_matched(mod):
    assert LambdaObject.matches(mod.member("handlers"), lambda: 0, mod.module) is False


def test_a_lambda_replaced_by_a_named_function_is_a_function_of_another_kind(live_module):
    mod = live_module("key = lambda: 1\n\n\ndef other():\n    return 2\n\n\nkey = other\n")
    obj = mod.object_of(mod.member("key"))
    assert obj is None or type(obj) is not LambdaObject
    assert isinstance(mod.live.key, types.FunctionType)
    assert NestingFunctionObject.matches(mod.member("other"), mod.live.other, mod.module)
