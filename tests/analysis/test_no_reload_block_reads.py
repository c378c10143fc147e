"""Whether a member is left alone for a no-reload directive is read from the block its class
answers with: a replaced `block`, or a `source_block` of a subclass's own, carries the directive
that counts."""

import copy

import pytest

from support.module_models import model_of
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.keldro.source_analysis.directives import NoReload
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff


def replace_block_on_class(monkeypatch, member, block):
    monkeypatch.setattr(type(member), "block", property(lambda self: block))


def replace_block_by_subclass(monkeypatch, member, block):
    member.__class__ = type("OwnBlock", (type(member),), {"block": property(lambda self: block)})


def replace_source_block_by_subclass(monkeypatch, member, block):
    member.__class__ = type(
        "OwnSourceBlock", (type(member),), {"source_block": property(lambda self: block)}
    )


@pytest.mark.parametrize(
    "replace",
    [replace_block_on_class, replace_block_by_subclass, replace_source_block_by_subclass],
)
def test_the_directives_of_a_replaced_block_count(tmp_path, monkeypatch, replace):
    old = model_of(tmp_path / "old", "x = 1\n")
    new = model_of(tmp_path / "new", "x = 2\n")
    member = new.find(MemberTrace([MemberKey("x")]))
    marked = copy.copy(member.block)
    marked.directives = {NoReload(marked.start_line, "no_reload")}
    assert not member.is_no_reload()
    replace(monkeypatch, member, marked)
    assert member.is_no_reload()
    assert ModuleDiff(old=old, new=new).collect_all() == []
