"""ModuleModel and ModuleBlock run their own __post_init__ and the model's exports getter as raw
methods: a replaced __post_init__, a subclass that extends it and a stored exports value must be
seen as Python would see them."""

import ast
import dataclasses
from typing import List

import pytest

from support.member_trees import module_trace
from support.module_models import write_source
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.keldro.source_analysis.module_model import ModuleBlock, ModuleModel

SOURCE = "import os\nX = 1\n\ndef f():\n    return X\n"


@pytest.fixture
def path(tmp_path):
    return write_source(tmp_path / "pkg" / "mod.py", SOURCE)


def block_arguments():
    lines = SOURCE.splitlines(keepends=True)
    return (ast.parse(SOURCE), lines), {}


def model_arguments(path):
    block = ModuleBlock(ast.parse(SOURCE), SOURCE.splitlines(keepends=True))
    return (), dict(source_block=block, key=MemberKey("pkg.mod"), trace=module_trace("pkg.mod"),
                    file=path, info=None)


def state(instance):
    return [(name, ast.dump(value) if isinstance(value, ast.AST) else value)
            for name, value in vars(instance).items()]


def test_fresh_tables_per_model(path):
    args, kwargs = model_arguments(path)
    first, second = ModuleModel(**kwargs), ModuleModel(**kwargs)
    for name in ("exports", "usages", "from_imports", "node_directives"):
        assert getattr(first, name) is not getattr(second, name), name
    assert first.usages.default_factory is set


@pytest.mark.parametrize("cls", [ModuleBlock, ModuleModel])
def test_a_replaced_post_init_is_called(monkeypatch, cls, path):
    seen = []
    original = cls.__post_init__
    monkeypatch.setattr(cls, "__post_init__", lambda self: (seen.append(type(self)),
                                                            original(self)))
    args, kwargs = block_arguments() if cls is ModuleBlock else model_arguments(path)
    cls(*args, **kwargs)
    assert seen == [cls]


@dataclasses.dataclass(repr=False, eq=False)
class TaggedModel(ModuleModel):
    """A model from elsewhere: its own fields and initialisation."""

    tags: List[str] = dataclasses.field(default_factory=lambda: ["tagged"])

    def __post_init__(self):
        super().__post_init__()
        self.tags.append(self.kind)


def test_subclasses_take_their_own_init(path):
    _, kwargs = model_arguments(path)
    model = TaggedModel(**kwargs)
    assert model.tags == ["tagged", "Module"]
    assert model.original_type is TaggedModel
    left_out = ("tags", "original_type")
    assert [item for item in state(model) if item[0] not in left_out] == [
        item for item in state(ModuleModel(**kwargs)) if item[0] not in left_out]


def test_exports_read_back_what_was_stored(path):
    _, kwargs = model_arguments(path)
    model = ModuleModel(**kwargs)
    exports = {1, 2}
    model.exports = exports
    assert model.exports is exports and model.exported is exports
    del model.__dict__["exports"]
    with pytest.raises(AttributeError):
        model.exports
