"""A member class changed after members were built is the one that answers: hashing reads the
trace the class gives now, and members are added through the add the container's class has."""

from types import SimpleNamespace

import pytest

from support.source_registries import built_model
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.fast.modules.source_processor import SourceRegistry
from tamberlox.keldro.source_analysis.module_model import ContainerMember, ModuleModel

SOURCE = "X = 1\nclass Settings:\n    timeout = 3\n"


def registry(directory):
    return SourceRegistry(SimpleNamespace(root=directory))


def test_a_member_hashes_by_the_trace_its_class_reads_after_a_change(tmp_path, monkeypatch):
    member = built_model(tmp_path, SOURCE, "pkg.mod", registry(tmp_path)).members[MemberKey("X")]
    assert hash(member) == hash(member.trace)
    elsewhere = MemberTrace.from_dotted("pkg.other.Y")
    monkeypatch.setattr(type(member), "trace", property(lambda self: elsewhere), raising=False)
    assert hash(member) == hash(elsewhere) != hash(vars(member)["trace"])
    monkeypatch.undo()
    assert hash(member) == hash(vars(member)["trace"])


@pytest.mark.parametrize("patched, through_it", [
    (ModuleModel, ["Settings", "X"]),
    (ContainerMember, ["Settings", "X", "timeout"]),
])
def test_members_are_added_through_an_add_set_on_a_class_after_a_build(tmp_path, monkeypatch,
                                                                        patched, through_it):
    built_model(tmp_path, SOURCE, "pkg.mod", registry(tmp_path))
    original_add, added = ContainerMember.add, []

    def counted_add(self, member):
        added.append(str(member.key))
        original_add(self, member)

    monkeypatch.setattr(patched, "add", counted_add)
    model = built_model(tmp_path, SOURCE, "pkg.mod", registry(tmp_path))
    assert sorted(added) == through_it
    assert set(model.members) == {MemberKey("X"), MemberKey("Settings")}

