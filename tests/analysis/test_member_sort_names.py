"""Sorting members that start on one line: by relative name, worked out from the container's
own relative name where the names are the member classes' own, and read from each member
where a class, the container or the member's parent says otherwise."""

import pytest

from support.member_trees import build_tree, member_at
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.keldro.source_analysis.module_model import ClassMember, VariableMember


class OwnRelativeName(VariableMember):
    @property
    def relative_name(self):
        return "K.zz"


class OwnName(VariableMember):
    @property
    def name(self):
        return "x"


class ContainerOwnRelativeName(ClassMember):
    @property
    def relative_name(self):
        return ""


def tied_members(container, keys):
    """Members without a block, which all sort to the same line, added in the order given."""
    members = {}
    for key in keys:
        member = VariableMember(None, MemberKey(key), container)
        container.add(member)
        members[key] = member
    return members


def as_is(root, container, members):
    pass


def child_relative_name_own(root, container, members):
    members[".c"].__class__ = OwnRelativeName


def child_name_own(root, container, members):
    members["a"].__class__ = OwnName


def container_relative_name_own(root, container, members):
    container.__class__ = ContainerOwnRelativeName


def parent_elsewhere(root, container, members):
    members[".c"].parent = root


@pytest.mark.parametrize(
    "under, change, expected",
    [
        ("", as_is, ["a", "b", ".c"]),  # relative names b, c, a
        ("K", as_is, [".c", "a", "b"]),  # K.b, K..c, K.a
        ("K", child_relative_name_own, ["a", "b", ".c"]),  # K.b, K.zz, K.a
        ("K", child_name_own, [".c", "b", "a"]),  # K.b, K..c, K.x
        ("K", container_relative_name_own, [".c", "a", "b"]),  # the children's own: K.b, ...
        ("K", parent_elsewhere, ["a", "b", ".c"]),  # K.b, c, K.a
    ],
)
def test_tied_members_go_by_the_relative_name_each_would_read(under, change, expected):
    root = build_tree("class K:\n    pass\n")
    container = member_at(root, under) if under else root
    before = dict(container.members)
    members = tied_members(container, ["b", ".c", "a"])
    change(root, container, members)
    by_property = sorted(members, key=lambda key: members[key].relative_name)
    container.sort_members()
    order = [str(key) for key, member in container.members.items() if key not in before]
    assert order == by_property == expected


@pytest.mark.parametrize("source", ["a = 1\nb = 2\n", "b = 2\na = 1; c = 3\n"])
def test_a_members_mapping_of_its_own_class_is_refilled_even_when_in_order(source):
    root = build_tree(source)
    filled = []

    class Recording(dict):
        def __setitem__(self, key, value):
            filled.append(str(key))
            super().__setitem__(key, value)

    in_order = [str(key) for key in root.members]
    root.members = Recording(root.members)
    root.sort_members()
    assert filled == [str(key) for key in root.members] == in_order
