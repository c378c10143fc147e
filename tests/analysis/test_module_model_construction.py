"""Calls of ModuleModel and ModuleBlock are built natively while their generated __init__ stands:
the instance must come out exactly as that __init__ makes it, and every call that the __init__
would refuse, or that meets a replaced __init__, defaults or subclass, goes the ordinary way."""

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


def through_generated_init(cls, args, kwargs):
    instance = cls.__new__(cls)
    cls.__init__(instance, *args, **kwargs)
    return instance


def state(instance):
    return [(name, ast.dump(value) if isinstance(value, ast.AST) else value)
            for name, value in vars(instance).items()]


@pytest.mark.parametrize("cls", [ModuleBlock, ModuleModel])
def test_a_call_makes_what_the_generated_init_makes(cls, path):
    args, kwargs = block_arguments() if cls is ModuleBlock else model_arguments(path)
    made = cls(*args, **kwargs)
    expected = through_generated_init(cls, args, kwargs)
    assert type(made) is cls
    assert state(made) == state(expected)
    assert made == expected


def test_fresh_tables_per_model(path):
    args, kwargs = model_arguments(path)
    first, second = ModuleModel(**kwargs), ModuleModel(**kwargs)
    for name in ("exports", "usages", "from_imports", "node_directives"):
        assert getattr(first, name) is not getattr(second, name), name
    assert first.usages.default_factory is set


@pytest.mark.parametrize("cls", [ModuleBlock, ModuleModel])
def test_a_replaced_init_is_called(monkeypatch, cls, path):
    calls = []
    original = cls.__init__

    def recording_init(self, *args, **kwargs):
        calls.append(type(self))
        original(self, *args, **kwargs)

    monkeypatch.setattr(cls, "__init__", recording_init)
    args, kwargs = block_arguments() if cls is ModuleBlock else model_arguments(path)
    cls(*args, **kwargs)
    assert calls == [cls]


@pytest.mark.parametrize("cls", [ModuleBlock, ModuleModel])
def test_a_replaced_post_init_is_called(monkeypatch, cls, path):
    seen = []
    original = cls.__post_init__
    monkeypatch.setattr(cls, "__post_init__", lambda self: (seen.append(type(self)),
                                                            original(self)))
    args, kwargs = block_arguments() if cls is ModuleBlock else model_arguments(path)
    cls(*args, **kwargs)
    assert seen == [cls]


def test_changed_defaults_are_taken(monkeypatch, path):
    _, kwargs = model_arguments(path)
    del kwargs["info"]
    defaults = list(ModuleModel.__init__.__defaults__)
    names = [name for name in ModuleModel.__init__.__code__.co_varnames[1:]
             [:ModuleModel.__init__.__code__.co_argcount - 1]]
    defaults[names.index("info") - (len(names) - len(defaults))] = "registry"
    monkeypatch.setattr(ModuleModel.__init__, "__defaults__", tuple(defaults))
    assert ModuleModel(**kwargs).info == "registry"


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


@pytest.mark.parametrize("call, message", [
    (lambda: ModuleBlock(), "missing 2 required positional arguments: 'source_node' and 'lines'"),
    (lambda: ModuleBlock(ast.parse(""), [], {}, 1, 2), "takes 3 positional arguments but 6 were given"),
    (lambda: ModuleBlock(ast.parse(""), [], colour="red"), "unexpected keyword argument 'colour'"),
    (lambda: ModuleBlock(ast.parse(""), [], source_node=None), "multiple values for argument"),
    (lambda: ModuleModel(trace=None), "missing 2 required positional arguments: 'source_block' and 'key'"),
])
def test_refused_calls_are_reported_by_the_class(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_exports_read_back_what_was_stored(path):
    _, kwargs = model_arguments(path)
    model = ModuleModel(**kwargs)
    exports = {1, 2}
    model.exports = exports
    assert model.exports is exports and model.exported is exports
    del model.__dict__["exports"]
    with pytest.raises(AttributeError):
        model.exports
