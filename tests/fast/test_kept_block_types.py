"""The symbol builder keeps the block class that a member kind names while the kind's class stays
as it was; a block class replaced on the kind, or one that a descriptor gives, is the one the next
member gets."""

import pytest

from support.member_trees import make_root
from tamberlox.fast.modules import source_processor
from tamberlox.fast.modules.source_processor import SymbolBuilder
from tamberlox.keldro.source_analysis.module_model import AssignBlock, VariableMember


class FakeRegistry:
    pass


class OtherBlock(AssignBlock):
    pass


class GivingOtherBlock:
    def __get__(self, instance, owner):
        return OtherBlock


@pytest.fixture(autouse=True)
def registry(monkeypatch):
    monkeypatch.setattr(source_processor, "SourceRegistry", FakeRegistry, raising=False)


def block_class_of_a_variable():
    root = make_root("X = 1\n")
    SymbolBuilder(root, FakeRegistry(), {}).run(root.block.node)
    return type(root.members[next(iter(root.members))].block)


@pytest.mark.parametrize("replacement", [OtherBlock, GivingOtherBlock()], ids=["class", "descriptor"])
def test_a_replaced_block_type_is_seen_at_once(monkeypatch, replacement):
    assert block_class_of_a_variable() is AssignBlock
    with monkeypatch.context() as patch:
        patch.setattr(VariableMember, "block_type", replacement)
        assert block_class_of_a_variable() is OtherBlock
        assert block_class_of_a_variable() is OtherBlock
    assert block_class_of_a_variable() is AssignBlock
