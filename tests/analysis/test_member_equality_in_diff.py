"""The differ compares members other than functions by member equality; a replaced `__eq__`
is what it asks."""

import pytest

from support.module_models import model_of
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff


def member_at(model, name):
    return model.find(MemberTrace([MemberKey(name)]))


def always_equal(self, other):
    return True


def replace_on_class(monkeypatch, members):
    monkeypatch.setattr(type(members[0]), "__eq__", always_equal)


def replace_by_subclass(monkeypatch, members):
    member_class = type(members[0])
    subclass = type(
        "AlwaysEqual", (member_class,), {"__eq__": always_equal, "__hash__": member_class.__hash__}
    )
    for member in members:
        member.__class__ = subclass


@pytest.mark.parametrize("replace", [replace_on_class, replace_by_subclass])
def test_a_replaced_member_equality_is_asked(tmp_path, monkeypatch, replace):
    old = model_of(tmp_path / "old", "x = 1\n")
    new = model_of(tmp_path / "new", "x = 2\n")
    assert ModuleDiff(old=old, new=new).collect_all() != []
    replace(monkeypatch, [member_at(old, "x"), member_at(new, "x")])
    assert ModuleDiff(old=old, new=new).collect_all() == []
