"""The methods a block, a model or a member runs on itself are looked up on the object each time:
a method replaced on the class after instances were made, and an instance entry of the method's
name, are what runs, and the class's own method runs again once the replacement is undone."""

import ast

import pytest

from support.member_trees import module_trace
from support.module_models import make_model as built_model
from support.module_models import write_source
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.keldro.source_analysis.module_model import ModuleBlock, ModuleModel, VariableMember

SOURCE = "import os\nX = os.sep\n"
LINES = SOURCE.splitlines(keepends=True)


def make_block(path):
    return ModuleBlock(ast.parse(SOURCE), LINES)


def make_model(path):
    return ModuleModel(source_block=make_block(path), key=MemberKey("pkg.mod"),
                       trace=module_trace("pkg.mod"), file=path, info=None)


def make_member(path):
    model = make_model(path)
    assign = model.block.node.body[1]
    return VariableMember(VariableMember.block_type(assign, LINES), MemberKey("X"), model)


def shape(value):
    """A value as comparable across instances: trees by content, the model's objects by class."""
    if isinstance(value, ast.AST):
        return ast.dump(value)
    if isinstance(value, (set, frozenset)):
        return sorted(repr(shape(item)) for item in value)
    if isinstance(value, (list, tuple)):
        return [shape(item) for item in value]
    if isinstance(value, dict):
        return {repr(shape(key)): shape(item) for key, item in value.items()}
    if isinstance(value, (str, int, type(None), MemberKey)):
        return value
    return type(value).__name__


def state(instance):
    return {name: shape(value) for name, value in vars(instance).items()}


# (class whose method is replaced, the method's name, a maker of an instance that runs it)
CASES = [
    (ModuleBlock, "__post_init__", make_block),
    (ModuleModel, "__post_init__", make_model),
    (VariableMember, "collect_dependencies", make_member),
]
IDS = ["block", "model", "member"]


@pytest.fixture
def path(tmp_path):
    return write_source(tmp_path / "pkg" / "mod.py", SOURCE)


@pytest.mark.parametrize("cls, name, make", CASES, ids=IDS)
def test_a_method_replaced_after_construction_runs_and_its_undo_is_seen(cls, name, make, path):
    first = make(path)
    seen = []
    original = getattr(cls, name)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(cls, name, lambda self: (seen.append(type(self)), original(self)))
        replaced = make(path)
    assert seen == [cls]
    assert state(replaced) == state(first)
    again = make(path)
    assert seen == [cls] and state(again) == state(first)


def test_an_instance_entry_of_the_name_is_called_instead(path):
    model = built_model(path, text="class C:\n    def m(self): pass\n")
    model.sort_members()
    seen = []
    vars(model.members[MemberKey("C")])["sort_members"] = lambda: seen.append("own")
    model.sort_members()
    assert seen == ["own"]
