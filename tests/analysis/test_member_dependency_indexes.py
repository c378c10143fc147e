"""A class's members find their uses in an index that the walk of the tree around the class
brought along; they are the uses that a collector walking the class itself records, wherever
the class is defined and whichever tree was indexed first."""

import ast

import pytest

from support.member_trees import build_tree
from tamberlox.keldro.source_analysis.module_model import ClassMember

SOURCE = """\
V = 1
class Top(V):
    V = V
    W: V = V
    class Nested(V):
        V = V
    if V:
        class Guarded:
            V = V
            def m(self): return V
    def method(self): return V
if V:
    class Conditional:
        V = [V for V in V]
        @V
        class Decorated(V):
            V = V
try:
    pass
except V:
    class Handler:
        V = V
V = Top, Conditional
"""


def class_members(root):
    return [member for member in root.walk() if isinstance(member, ClassMember)]


def collected(member):
    visitors = pytest.importorskip("tamberlox.fast.ast_tools.visitors")
    collector = visitors.DependencyCollector(member)
    collector.visit(member.parent.block.node)
    return collector.dependencies


@pytest.mark.parametrize("order", ["as built", "classes alone"])
def test_members_of_classes_find_what_their_collector_records(order):
    root = build_tree(SOURCE)
    containers = class_members(root)
    assert [container.relative_name for container in containers] == ["Top", "Top.Nested"]
    if order == "classes alone":
        # Each class indexed from a copy of its own node, with no tree around it.
        for container in containers:
            container.block.source_node = ast.parse(ast.unparse(container.block.node)).body[0]
    for container in containers:
        for member in container.members.values():
            if isinstance(member, ClassMember) or not hasattr(member, "collect_dependencies"):
                continue
            uses = set(collected(member))
            if order == "as built":
                assert member.dependencies == uses, member.relative_name
            member.collect_dependencies()
            assert member.dependencies == uses, member.relative_name
