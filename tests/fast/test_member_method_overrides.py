"""The member methods that construction and sorting call on every member (__post_init__,
collect_dependencies, sort_members): a method replaced on the class, or defined by a subclass,
is the one called."""

import dataclasses

import pytest

from support.member_trees import make_root
from support.source_registries import FakeRegistry, built_root
from tamberlox.fast.modules import source_processor
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.fast.modules.source_processor import SymbolBuilder
from tamberlox.keldro.source_analysis.module_model import (
    ClassMember,
    DictionaryItemMember,
    FunctionMember,
    VariableMember,
)

SOURCE = """
x = y
table = {"a": {"b": 2}}
class C:
    z = x
    def m(self): pass
"""


@pytest.fixture(autouse=True)
def registry(monkeypatch):
    monkeypatch.setattr(source_processor, "SourceRegistry", FakeRegistry, raising=False)
    return FakeRegistry()


def built(source=SOURCE):
    return built_root(source)


def dependency_names(member):
    return sorted(node.id for node in member.dependencies if hasattr(node, "id"))


def test_members_collect_their_dependencies():
    root = built()
    x = root.members[MemberKey("x")]
    c = root.members[MemberKey("C")]
    assert str(x.relative_trace) == "x" and x.original_trace == x.trace
    assert dependency_names(x) == ["x", "x"]  # its own target and the use in C
    assert dependency_names(c.members[MemberKey("z")]) == ["z"]
    assert c.dependencies == set()


@pytest.mark.parametrize("cls, key", [
    (VariableMember, "x"),
    (FunctionMember, "m"),
    (DictionaryItemMember, "a"),
])
def test_a_replaced_collect_dependencies_is_called(monkeypatch, cls, key):
    seen = []

    def recording(self):
        seen.append(str(self.key))
        self.dependencies = {"marked"}

    monkeypatch.setattr(cls, "collect_dependencies", recording)
    root = built()
    found = [member for member in _walk(root) if str(member.key) == key]
    assert key in seen and found and all(member.dependencies == {"marked"} for member in found)


def test_a_static_collect_dependencies_is_called_without_the_member(monkeypatch):
    seen = []
    monkeypatch.setattr(VariableMember, "collect_dependencies",
                        staticmethod(lambda: seen.append("static")))
    built("x = 1\n")
    assert seen == ["static"]


def test_a_subclass_post_init_and_collect_dependencies_are_its_own(registry):
    @dataclasses.dataclass(repr=False, eq=False)
    class CountingVariable(VariableMember):
        def collect_dependencies(self):
            self.dependencies = {"counted"}

    root = make_root("x = 1\n")
    builder = SymbolBuilder(root, registry, {})
    member = builder.create_member(CountingVariable, root.block.node.body[0], key=MemberKey("x"))
    assert member.dependencies == {"counted"}
    assert str(member.relative_trace) == "x"


def test_a_replaced_sort_members_is_called_for_nested_containers(monkeypatch):
    seen = []
    original = ClassMember.sort_members

    def recording(self):
        seen.append(str(self.key))
        original(self)

    monkeypatch.setattr(ClassMember, "sort_members", recording)
    root = built()
    root.sort_members()
    assert seen == ["C"]
    assert list(root.members[MemberKey("C")].members) == [MemberKey("z"), MemberKey("m")]


def _walk(container):
    for member in container.members.values():
        yield member
        if hasattr(member, "members"):
            yield from _walk(member)
