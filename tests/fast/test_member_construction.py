"""Members and blocks made by the visitors' create_member: each class is called, so a member or
block comes out as its class makes it, a replaced __init__ or __post_init__ is the one run, and a
class from elsewhere takes its own initialisation."""

import ast
import dataclasses
from typing import List

import pytest

from support.member_trees import make_root
from support.source_registries import FakeRegistry, built_root
from tamberlox.fast.modules import source_processor
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.fast.modules.source_processor import SymbolBuilder
from tamberlox.keldro.source_analysis.module_model import (
    FunctionBlock,
    FunctionMember,
    PropertyAccessorMember,
    VariableMember,
)

SOURCE = """
import os
X = 1
f = lambda: X
table = {"a": {"b": 2}}
class C:
    size: int = 3
    @property
    def p(self): pass
    @p.setter
    def p(self, value): pass
    def m(self):
        def inner(): pass
async def g(): pass
"""


@pytest.fixture(autouse=True)
def registry(monkeypatch):
    monkeypatch.setattr(source_processor, "SourceRegistry", FakeRegistry, raising=False)
    return FakeRegistry()


def built(source=SOURCE):
    return built_root(source)


def every_member(container):
    for member in container.members.values():
        yield member
        yield from member.redefinitions
        if hasattr(member, "members"):
            yield from every_member(member)


def constructed_again(member):
    """The member and its block made again by calling their classes."""
    block_type = type(member.block)
    block = block_type(member.block.node, lines=member.block.lines)
    arguments = {"source_block": block, "key": member.key, "parent": member.parent}
    if isinstance(member, PropertyAccessorMember):
        arguments.update(key=MemberKey(member.block.node.name), accessor=member.accessor)
    return type(member)(**arguments)


def fields_of(instance, left_out=()):
    """The instance dictionary in its order, nodes and containers compared by what they hold."""
    state = []
    for name, value in vars(instance).items():
        if name in left_out:
            continue
        state.append((name, ast.dump(value) if isinstance(value, ast.AST) else value))
    return state


def test_built_members_and_blocks_hold_what_their_classes_make():
    members = list(every_member(built()))
    assert {type(member).__name__ for member in members} >= {
        "ClassMember", "MethodMember", "FunctionMember", "PropertyAccessorMember",
        "VariableMember", "LambdaMember", "DictionaryMember", "DictionaryItemMember"}
    for member in members:
        again = constructed_again(member)
        assert fields_of(member, ("members", "redefinitions", "source_block")) == fields_of(
            again, ("members", "redefinitions", "source_block")), member
        assert type(member.block) is type(again.block)
        assert fields_of(member.block) == fields_of(again.block), member


def test_fresh_defaults_are_fresh_per_member():
    root = built("a = 1\nb = 2\n")
    first, second = root.members.values()
    assert first.redefinitions == [] and first.redefinitions is not second.redefinitions
    assert first.dependencies is not second.dependencies


@pytest.mark.parametrize("cls", [VariableMember, FunctionBlock], ids=["member", "block"])
def test_a_replaced_init_is_called(monkeypatch, cls):
    calls = []
    original = cls.__init__

    def recording_init(self, *args, **kwargs):
        calls.append(type(self))
        original(self, *args, **kwargs)

    monkeypatch.setattr(cls, "__init__", recording_init)
    root = built("x = 1\ndef f(): pass\n")
    assert calls == [cls]
    assert set(root.members) == {MemberKey("x"), MemberKey("f")}


def test_a_replaced_post_init_is_called(monkeypatch):
    seen = []
    original = FunctionMember.__post_init__
    monkeypatch.setattr(FunctionMember, "__post_init__",
                        lambda self: (seen.append(self.key), original(self)))
    built("def f():\n    def g(): pass\n")
    assert seen == [MemberKey("f"), MemberKey("g")]


@dataclasses.dataclass(repr=False, eq=False)
class TaggedVariable(VariableMember):
    """A kind of member from outside the model: its own fields and initialisation."""

    tags: List[str] = dataclasses.field(default_factory=lambda: ["tagged"])

    def __post_init__(self):
        super().__post_init__()
        self.tags.append(str(self.key))


def test_classes_from_elsewhere_take_their_own_init(registry):
    root = make_root("x = 1\n")
    builder = SymbolBuilder(root, registry, {})
    node = root.block.node.body[0]
    member = builder.create_member(TaggedVariable, node, key=MemberKey("x"))
    assert member.tags == ["tagged", "x"]
    assert str(member.relative_trace) == "x"


def test_refused_arguments_are_reported_by_the_class(registry):
    root = make_root("x = 1\n")
    builder = SymbolBuilder(root, registry, {})
    node = root.block.node.body[0]
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        builder.create_member(VariableMember, node, key=MemberKey("x"), colour="red")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'key'"):
        builder.create_member(VariableMember, node)
