"""The visitor, the module block and the model are initialised natively when their
very class is called plainly; whatever the call, the instance holds what the generated __init__
stores, in the same order, and a call the plain form does not take, a subclass or a replaced
__init__ runs the generated function as before."""

import ast
import dataclasses
import os
import time

import pytest

from support.member_trees import module_trace
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.keldro.source_analysis.directives import DirectiveVisitor
from tamberlox.keldro.source_analysis.module_model import (ModuleBlock, ModuleModel,
                                                           _native_init_active,
                                                           _restore_native_init)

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


@pytest.fixture
def patch():
    """A monkeypatch after whose undo the classes get their native init back: assigning
    __init__ resets the slot for good, and later tests would only run the generated function."""
    with pytest.MonkeyPatch.context() as patcher:
        yield patcher
    for cls in (DirectiveVisitor, ModuleBlock, ModuleModel):
        _restore_native_init(cls)
        assert _native_init_active(cls), cls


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
    ]


CALL_IDS = ["visitor", "visitor-keyword", "block", "block-mixed", "block-keywords", "model",
            "model-optional-field", "model-defaults"]


def generated(cls, args, kwargs):
    """The instance as the generated __init__ makes it, called as a plain function."""
    instance = cls.__new__(cls)
    cls.__dict__["__init__"](instance, *args, **kwargs)
    return instance


def state(instance):
    return [(name, value) for name, value in vars(instance).items()]


@pytest.mark.parametrize("index", range(len(CALL_IDS)), ids=CALL_IDS)
def test_a_plain_call_stores_what_the_generated_init_stores(index, module_file):
    cls, args, kwargs = calls(module_file)[index]
    assert _native_init_active(cls)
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
]


@pytest.mark.parametrize("cls, args, kwargs", BAD_CALLS)
def test_a_call_the_plain_form_does_not_take_raises_what_the_generated_init_raises(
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
def test_a_replaced_init_and_a_subclass_are_honoured(cls, args, patch):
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
    patch.setattr(cls, "__init__", watched)
    assert not _native_init_active(cls)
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
def test_a_replaced_code_is_honoured(cls, args, patch):
    patch.setattr(cls.__dict__["__init__"], "__code__", recording_code(cls.__dict__["__init__"]))
    assert not _native_init_active(cls)
    assert vars(cls(*args)) == {"recorded": (args, {})}


@pytest.mark.parametrize("cls", [DirectiveVisitor, ModuleBlock, ModuleModel],
                         ids=["visitor", "block", "model"])
def test_the_native_init_is_put_back_only_while_the_generated_init_stands(cls, patch):
    init = cls.__dict__["__init__"]
    patch.setattr(cls, "__init__", lambda self, *args, **kwargs: None)
    _restore_native_init(cls)
    assert not _native_init_active(cls)
    patch.setattr(cls, "__init__", init)  # the very function again, but the slot was reset
    assert not _native_init_active(cls)
    for _ in range(2):  # a second call changes nothing
        _restore_native_init(cls)
        assert _native_init_active(cls)


def test_replaced_defaults_are_honoured(module_file, monkeypatch):
    init = ModuleModel.__dict__["__init__"]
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
    assert _native_init_active(ModuleBlock)
    block = ModuleBlock(TREE, LINES)
    assert seen == [block] and block.end_line == len(LINES)


@dataclasses.dataclass
class Factories:
    items: list = dataclasses.field(default_factory=list)
    made: list = dataclasses.field(default_factory=lambda: ["made"])
    plain: object = None


SENTINEL = dataclasses._HAS_DEFAULT_FACTORY


@pytest.mark.parametrize("args, kwargs", [
    ((SENTINEL,), {}),
    ((), {"made": SENTINEL}),
    (([1], SENTINEL, SENTINEL), {}),
], ids=["positional", "keyword", "sentinel-for-a-plain-default"])
def test_the_factory_sentinel_passed_explicitly_is_treated_as_the_generated_init_treats_it(
        args, kwargs):
    _restore_native_init(Factories)
    assert _native_init_active(Factories)
    assert state(Factories(*args, **kwargs)) == state(generated(Factories, args, kwargs))


@dataclasses.dataclass
class HandWritten:
    value: int

    def __init__(self, value):
        self.doubled = 2 * value


def test_a_hand_written_init_of_a_dataclass_is_left_alone():
    _restore_native_init(HandWritten)
    assert not _native_init_active(HandWritten)
    assert vars(HandWritten(2)) == {"doubled": 4}


def test_a_replaced_new_makes_the_instance_that_the_init_then_fills():
    @dataclasses.dataclass
    class Made:
        value: object
        items: list = dataclasses.field(default_factory=list)

    _restore_native_init(Made)
    assert _native_init_active(Made) and state(Made(1)) == [("value", 1), ("items", [])]
    seen = []

    def new(cls, *args, **kwargs):
        seen.append((args, kwargs))
        return object.__new__(cls)

    Made.__new__ = new
    assert state(Made(1, items=[2])) == [("value", 1), ("items", [2])]
    assert seen == [((1,), {"items": [2]})]
