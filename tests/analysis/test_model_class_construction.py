"""The visitor, the module block, the model and the differ are built by calling their classes:
whatever the call, the instance holds what the generated __init__ stores, in the same order,
with fresh tables per instance; a call the __init__ refuses raises its TypeError, and a subclass,
a replaced __init__, its code or its defaults are what runs."""

import ast
import os
import time

import pytest

from support.member_trees import module_trace
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.keldro.source_analysis.directives import DirectiveVisitor
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff
from tamberlox.keldro.source_analysis.module_model import ModuleBlock, ModuleModel

TEXT = "import os\n\ndef f(a):\n    return a\n"
LINES = TEXT.splitlines(keepends=True)
TREE = ast.parse(TEXT)


@pytest.fixture
def module_file(tmp_path):
    path = tmp_path / "mod.py"
    path.write_text(TEXT)
    then = time.time() - 3600
    os.utime(path, (then, then))
    return path


def model_arguments(path):
    return dict(source_block=ModuleBlock(TREE, LINES), key=MemberKey("mod"),
                trace=module_trace("mod"), file=path, info=None)


# (class, positional arguments, keyword arguments)
def calls(path):
    return [
        (DirectiveVisitor, (LINES,), {}),
        (DirectiveVisitor, (), {"lines": LINES}),
        (ModuleBlock, (TREE, LINES), {}),
        (ModuleBlock, (TREE,), {"lines": LINES}),
        (ModuleBlock, (), {"lines": LINES, "source_node": TREE}),
        (ModuleModel, (), model_arguments(path)),
        (ModuleModel, (), dict(model_arguments(path), parent=None)),
        (ModuleModel, (model_arguments(path)["source_block"], MemberKey("mod")),
         {"file": path, "info": None}),
        (ModuleDiff, (), {"old": ModuleModel(**model_arguments(path)),
                          "new": ModuleModel(**model_arguments(path))}),
        (ModuleDiff, (ModuleModel(**model_arguments(path)),), {"new": ModuleModel(
            **model_arguments(path))}),
    ]


CALL_IDS = ["visitor", "visitor-keyword", "block", "block-mixed", "block-keywords", "model",
            "model-optional-field", "model-defaults", "differ", "differ-mixed"]


def generated(cls, args, kwargs):
    """The instance as the generated __init__ makes it, called as a plain function."""
    instance = cls.__new__(cls)
    cls.__dict__["__init__"](instance, *args, **kwargs)
    return instance


def state(instance):
    return [(name, value) for name, value in vars(instance).items()]


@pytest.mark.parametrize("index", range(len(CALL_IDS)), ids=CALL_IDS)
def test_a_call_stores_what_the_generated_init_stores(index, module_file):
    cls, args, kwargs = calls(module_file)[index]
    native, expected = cls(*args, **kwargs), generated(cls, args, kwargs)
    assert state(native) == state(expected)
    again = cls(*args, **kwargs)
    for name, value in vars(native).items():
        if isinstance(value, (list, dict, set)) and name not in kwargs and value is not LINES:
            assert vars(again)[name] is not value, name


BAD_CALLS = [
    pytest.param(DirectiveVisitor, (), {}, id="missing"),
    pytest.param(DirectiveVisitor, (LINES, 1), {}, id="surplus"),
    pytest.param(DirectiveVisitor, (), {"lines": LINES, "other": 1}, id="unknown-keyword"),
    pytest.param(DirectiveVisitor, (LINES,), {"lines": LINES}, id="given-twice"),
    pytest.param(ModuleBlock, (TREE,), {}, id="block-missing"),
    pytest.param(ModuleBlock, (TREE, LINES), {"start_line": 1}, id="block-outside-init"),
    pytest.param(ModuleDiff, (None,), {}, id="differ-missing"),
    pytest.param(ModuleDiff, (None, None), {"clip_line": 3}, id="differ-outside-init"),
]


@pytest.mark.parametrize("cls, args, kwargs", BAD_CALLS)
def test_a_refused_call_raises_what_the_generated_init_raises(
        cls, args, kwargs):
    with pytest.raises(TypeError) as native:
        cls(*args, **kwargs)
    with pytest.raises(TypeError) as expected:
        generated(cls, args, kwargs)
    assert str(native.value) == str(expected.value)


CLASS_CALLS = pytest.mark.parametrize(
    "cls, args", [(DirectiveVisitor, (LINES,)), (ModuleBlock, (TREE, LINES))],
    ids=["visitor", "block"])


@CLASS_CALLS
def test_a_replaced_init_and_a_subclass_are_honoured(cls, args, monkeypatch):
    seen = []
    original = cls.__dict__["__init__"]

    def watched(self, *given):
        seen.append(type(self))
        original(self, *given)

    class Sub(cls):
        def __init__(self, *given):
            seen.append("sub")
            super().__init__(*given)

    assert state(Sub(*args)) == state(generated(cls, args, {})) and seen == ["sub"]
    monkeypatch.setattr(cls, "__init__", watched)
    assert state(cls(*args)) == state(generated(cls, args, {}))
    assert seen == ["sub", cls, cls]


def recording_code(init):
    """A code that `init` accepts (the same free variables) and that records its call."""
    free = init.__code__.co_freevars
    source = (f"def outer({', '.join(free)}):\n"
              f"    def __init__(self, *args, **kwargs):\n"
              f"        ({''.join(name + ', ' for name in free)})\n"
              f"        self.recorded = (args, kwargs)\n"
              f"    return __init__\n")
    namespace = {}
    exec(source, namespace)
    return namespace["outer"](*free).__code__


@CLASS_CALLS
def test_a_replaced_code_is_honoured(cls, args, monkeypatch):
    # Read through the class: until its first use the class's own dict holds a stand-in.
    init = cls.__init__
    assert cls.__dict__["__init__"] is init
    monkeypatch.setattr(init, "__code__", recording_code(init))
    assert vars(cls(*args)) == {"recorded": (args, {})}


def test_replaced_defaults_are_honoured(module_file, monkeypatch):
    init = ModuleModel.__init__
    marker = object()
    defaults = tuple(marker if value is None else value for value in init.__defaults__)
    monkeypatch.setattr(init, "__defaults__", defaults)
    model = ModuleModel(**model_arguments(module_file))
    assert vars(model)["parent"] is marker


def test_post_init_is_looked_up_on_the_instance_class(monkeypatch):
    seen = []
    original = ModuleBlock.__post_init__

    def watched(self):
        seen.append(self)
        original(self)

    monkeypatch.setattr(ModuleBlock, "__post_init__", watched)
    block = ModuleBlock(TREE, LINES)
    assert seen == [block] and block.end_line == len(LINES)
