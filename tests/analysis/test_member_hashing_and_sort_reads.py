"""hash() of a member and the reads behind sort_members go through the member's class: whatever a
subclass, a patched class or an instance puts in place of __hash__, `trace`, `block`,
`start_line` or `__class__` is what counts, also when the class was seen before the change."""

import types

import pytest

from support.member_trees import build_tree, member_at
from tamberlox.fast.modules.member_keys import MemberTrace
from tamberlox.keldro.source_analysis.module_model import ClassMember, VariableMember

OTHER_TRACE = MemberTrace.from_dotted("elsewhere.name")


def variable(source="a = 1\n"):
    return member_at(build_tree(source), "a")


# --- hash() ---


def as_is(member):
    return hash(member.trace)


def own_hash(member):
    class OwnHash(VariableMember):
        def __hash__(self):
            return 7

    member.__class__ = OwnHash
    return 7


def own_trace(member):
    class OwnTrace(VariableMember):
        @property
        def trace(self):
            return OTHER_TRACE

    member.__class__ = OwnTrace
    return hash(OTHER_TRACE)


def own_attribute_read(member):
    class OwnRead(VariableMember):
        def __getattribute__(self, name):
            return OTHER_TRACE if name == "trace" else super().__getattribute__(name)

    member.__class__ = OwnRead
    return hash(OTHER_TRACE)


def patched_after_hashing(member):
    class Patched(VariableMember):
        pass

    member.__class__ = Patched
    assert hash(member) == hash(member.trace)
    Patched.__hash__ = lambda self: 11
    return 11


def base_patched_after_hashing(member):
    class Base(VariableMember):
        pass

    class Leaf(Base):
        pass

    member.__class__ = Leaf
    assert hash(member) == hash(member.trace)
    Base.__hash__ = lambda self: 13
    return 13


def patch_removed_again(member):
    class Patched(VariableMember):
        pass

    member.__class__ = Patched
    Patched.__hash__ = lambda self: 11
    assert hash(member) == 11
    del Patched.__hash__
    return hash(member.trace)


@pytest.mark.parametrize(
    "change",
    [
        as_is,
        own_hash,
        own_trace,
        own_attribute_read,
        patched_after_hashing,
        base_patched_after_hashing,
        patch_removed_again,
    ],
)
def test_a_member_hashes_as_its_class_says(change):
    member = variable()
    expected = change(member)
    assert hash(member) == expected
    assert hash(member) == expected  # a second hash, after the class was seen once
    assert {member: 1}[member] == 1


def test_a_class_that_drops_hashing_makes_its_members_unhashable():
    member = variable()
    hash(member)

    class Unhashable(VariableMember):
        __hash__ = None

    member.__class__ = Unhashable
    with pytest.raises(TypeError, match="unhashable type: 'Unhashable'"):
        hash(member)


# --- the reads of sort_members ---


def test_a_child_that_reports_a_container_class_is_sorted_as_one():
    root = build_tree("a = 1\nb = 2\n")
    sorted_children = []

    class Reporting(VariableMember):
        __class__ = property(lambda self: ClassMember)

        def sort_members(self):
            sorted_children.append(self)

    class Plain(VariableMember):
        def sort_members(self):
            sorted_children.append(self)

    reporting = member_at(root, "a")
    reporting.__class__ = Reporting
    member_at(root, "b").__class__ = Plain
    root.sort_members()
    assert sorted_children == [reporting]


def early_block(member):
    class EarlyBlock(type(member)):
        @property
        def block(self):
            return types.SimpleNamespace(start_line=0)

    member.__class__ = EarlyBlock


def early_start_line(member):
    block = member.block

    class EarlyLine(type(block)):
        @property
        def start_line(self):
            return 0

    block.__class__ = EarlyLine


def no_block(member):
    class NoBlock(type(member)):
        @property
        def block(self):
            return None

    member.__class__ = NoBlock


@pytest.mark.parametrize("change", [early_block, early_start_line, no_block])
@pytest.mark.parametrize("moved, expected", [("b", ["b", "a", "c"]), ("c", ["c", "a", "b"])])
def test_children_go_by_the_start_line_their_block_reads(change, moved, expected):
    root = build_tree("a = 1\nb = 2\nc = 3\n")
    change(member_at(root, moved))
    root.sort_members()
    assert [str(key) for key in root.members] == expected
