"""The differ reads the nodes of a member pair once and lets member equality take them as read;
where reading the line numbers between may have run code, equality reads the nodes again and
sees what that code left."""

import ast

import pytest

from support.module_models import model_of
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff


def member_at(model, name):
    return model.find(MemberTrace([MemberKey(name)]))


def swap_by_line_property(old_node, new_node, swap):
    def lineno(self):
        swap()
        return self.__dict__["lineno"]

    # Both nodes of one class, so that only the swap can make them compare unequal.
    swapping = type("SwappingAssign", (type(old_node),), {"lineno": property(lineno)})
    old_node.__class__ = new_node.__class__ = swapping


class SwappingLine(int):
    swap = None

    def __ne__(self, other):
        type(self).swap()
        return int(self) != int(other)


def swap_by_line_comparison(old_node, new_node, swap):
    SwappingLine.swap = staticmethod(swap)
    old_node.lineno = SwappingLine(old_node.lineno)


@pytest.mark.parametrize("swap_when_read", [swap_by_line_property, swap_by_line_comparison])
def test_a_block_swapped_while_lines_are_read_is_what_equality_compares(tmp_path, swap_when_read):
    old = model_of(tmp_path / "old", "x = 1\n")
    new = model_of(tmp_path / "new", "x = 1\n")
    other = model_of(tmp_path / "other", "x = 2\n")
    old_member, new_member = member_at(old, "x"), member_at(new, "x")
    assert ModuleDiff(old=old, new=new).collect_all() == []

    def swap():
        new_member.source_block = member_at(other, "x").source_block

    swap_when_read(old_member.block.node, new_member.block.node, swap)
    changes = ModuleDiff(old=old, new=new).collect_all()
    assert [change.new for change in changes] == [new_member]
