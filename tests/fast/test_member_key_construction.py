"""Keys and traces that the source processor makes for every member are made without a call of
their class while it keeps its own construction; an __init__ replaced on the class is called."""

import textwrap

import pytest

from support.member_trees import make_root
from tamberlox.fast.modules import source_processor
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.fast.modules.source_processor import SymbolBuilder

SOURCE = """
x = 1
class C:
    def m(self): pass
"""


class FakeRegistry:
    """Stands in for the source registry; the visitors accept only its exact class."""


@pytest.fixture(autouse=True)
def registry(monkeypatch):
    monkeypatch.setattr(source_processor, "SourceRegistry", FakeRegistry, raising=False)


def built(root=None):
    root = root or make_root(textwrap.dedent(SOURCE))
    SymbolBuilder(root, FakeRegistry(), {}).run(root.block.node)
    return root


def traces(root):
    c = root.members[MemberKey("C")]
    members = [root.members[MemberKey("x")], c, c.members[MemberKey("m")]]
    return [(str(member.key), str(member.trace), str(member.relative_trace)) for member in members]


def test_keys_and_traces_are_what_their_classes_make():
    root = built()
    method = root.members[MemberKey("C")].members[MemberKey("m")]
    assert type(method.key) is MemberKey and type(method.trace) is MemberTrace
    assert method.key == MemberKey("m") and method.key.name == "m"
    assert method.trace == MemberTrace([MemberKey(part) for part in ("pkg", "mod", "C", "m")])
    assert method.trace.keys == method.trace.path
    assert traces(root) == [("x", "pkg.mod.x", "x"), ("C", "pkg.mod.C", "C"),
                            ("m", "pkg.mod.C.m", "C.m")]


@pytest.mark.parametrize("cls, made", [
    (MemberKey, ["x", "C", "m"]),
    (MemberTrace, ["pkg.mod.x", "x", "pkg.mod.C", "C", "pkg.mod.C.m", "C.m"]),
], ids=["key", "trace"])
def test_a_replaced_init_is_called(monkeypatch, cls, made):
    seen = []
    original = cls.__init__

    def recording_init(self, value):
        original(self, value)
        seen.append(str(self))

    root = make_root(textwrap.dedent(SOURCE))
    monkeypatch.setattr(cls, "__init__", recording_init)
    built(root)
    assert seen == made
    assert traces(root) == [("x", "pkg.mod.x", "x"), ("C", "pkg.mod.C", "C"),
                            ("m", "pkg.mod.C.m", "C.m")]


@pytest.mark.parametrize("cls, keyword, value", [
    (MemberKey, "value", "x"),
    (MemberTrace, "keys", [MemberKey("pkg"), MemberKey("x")]),
], ids=["key", "trace"])
def test_a_call_of_the_class_runs_a_replaced_init(monkeypatch, cls, keyword, value):
    seen = []
    original = cls.__init__

    def recording_init(self, *args, **kwargs):
        original(self, *args, **kwargs)
        seen.append((args, kwargs))

    assert str(cls(value)) == str(cls(*[value])) and seen == []
    monkeypatch.setattr(cls, "__init__", recording_init)
    made = [cls(value), cls(*[value]), cls(**{keyword: value})]
    assert [str(item) for item in made] == [str(made[0])] * 3
    assert seen == [((value,), {}), ((value,), {}), ((), {keyword: value})]
