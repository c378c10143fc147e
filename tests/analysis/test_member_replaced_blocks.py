"""Member equality, the differ and the no-reload check read a member's block as the member's
class answers it: a replaced `block`, or a `source_block` of a subclass's own, is what they see."""

import copy

import pytest

from support.module_models import model_of
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.keldro.source_analysis.directives import NoReload
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff


def member_at(model, name):
    return model.find(MemberTrace([MemberKey(name)]))


def replace_block_on_class(monkeypatch, members, shared):
    monkeypatch.setattr(type(members[0]), "block", property(lambda self: shared))


def replace_block_by_subclass(monkeypatch, members, shared):
    subclass = type("SharedBlock", (type(members[0]),), {"block": property(lambda self: shared)})
    for member in members:
        member.__class__ = subclass


def replace_source_block_by_subclass(monkeypatch, members, shared):
    subclass = type(
        "SharedSourceBlock", (type(members[0]),), {"source_block": property(lambda self: shared)}
    )
    for member in members:
        member.__class__ = subclass


REPLACEMENTS = [replace_block_on_class, replace_block_by_subclass, replace_source_block_by_subclass]


@pytest.mark.parametrize("replace", REPLACEMENTS)
def test_a_replaced_block_is_what_equality_and_the_differ_read(tmp_path, monkeypatch, replace):
    old = model_of(tmp_path / "old", "x = 1\n")
    new = model_of(tmp_path / "new", "x = 2\n")
    members = [member_at(old, "x"), member_at(new, "x")]
    assert members[0] != members[1]
    assert ModuleDiff(old=old, new=new).collect_all() != []
    replace(monkeypatch, members, members[0].block)
    assert members[0] == members[1]
    assert ModuleDiff(old=old, new=new).collect_all() == []


@pytest.mark.parametrize("replace", REPLACEMENTS)
def test_the_directives_of_a_replaced_block_count(tmp_path, monkeypatch, replace):
    old = model_of(tmp_path / "old", "x = 1\n")
    new = model_of(tmp_path / "new", "x = 2\n")
    member = member_at(new, "x")
    marked = copy.copy(member.block)
    marked.directives = {NoReload(marked.start_line, "no_reload")}
    assert not member.is_no_reload()
    replace(monkeypatch, [member], marked)
    assert member.is_no_reload()
    assert ModuleDiff(old=old, new=new).collect_all() == []
