"""Trace equality compares the keys pairwise as tuples compare them; whatever a key, a key's
name, a key class or a path of its own answers is what the comparison asks."""

import pytest

from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox_fast_native._compiled_types import adopt


class AnyText(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class AnyPath(tuple):
    def __eq__(self, other):
        return True

    __hash__ = tuple.__hash__


@adopt
class AnyKey(MemberKey):
    def __eq__(self, other):
        return True

    __hash__ = MemberKey.__hash__


def named(value, name):
    key = MemberKey(value)
    key.name = name
    return key


def trace_with_path(path):
    trace = MemberTrace([])
    trace.path = path
    return trace


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (MemberTrace.from_dotted("a.b"), MemberTrace.from_dotted("a.b"), True),
        (MemberTrace.from_dotted("a.b"), MemberTrace.from_dotted("a.c"), False),
        (MemberTrace.from_dotted("a"), MemberTrace.from_dotted("a.b"), False),
        (MemberTrace.from_dotted("a.b"), MemberTrace.from_dotted("a"), False),
        (MemberTrace([MemberKey(1)]), MemberTrace([MemberKey(1.0)]), True),
        (MemberTrace([named("a", AnyText("a"))]), MemberTrace.from_dotted("b"), True),
        (MemberTrace.from_dotted("b"), MemberTrace([named("a", AnyText("a"))]), True),
        (MemberTrace([AnyKey("a")]), MemberTrace.from_dotted("b"), True),
        (MemberTrace.from_dotted("b"), MemberTrace([AnyKey("a")]), True),
        (MemberTrace(["a"]), MemberTrace(["a"]), True),
        (MemberTrace(["a"]), MemberTrace([MemberKey("a")]), False),
        (trace_with_path(AnyPath(("a",))), MemberTrace.from_dotted("b"), True),
        (MemberTrace.from_dotted("b"), trace_with_path(AnyPath(("a",))), True),
    ],
)
def test_traces_compare_as_their_keys_do(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is not equal


def test_a_replaced_key_equality_is_asked(monkeypatch):
    left, right = MemberTrace.from_dotted("a.b"), MemberTrace.from_dotted("a.c")
    assert left != right
    monkeypatch.setattr(MemberKey, "__eq__", lambda self, other: True)
    assert left == right


@pytest.mark.parametrize("unset_side", ["left", "right"])
def test_a_key_without_its_name_fails_the_comparison(unset_side):
    left, right = MemberTrace.from_dotted("a"), MemberTrace.from_dotted("a")
    key = (left if unset_side == "left" else right).path[0]
    del key.name
    with pytest.raises(AttributeError, match="name"):
        left == right


def test_keys_after_the_first_difference_are_not_compared():
    unnamed = MemberKey("c")
    del unnamed.name
    shorter = MemberTrace([MemberKey("a"), unnamed])
    assert MemberTrace([MemberKey("b"), MemberKey("c")]) != shorter
